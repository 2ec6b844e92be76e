/*
 * Builds each error's translated text once, when the exception is constructed.
 */
#include "Exceptions.h"

#include <QCoreApplication>
#include <utility>

// utf8_ is made from message_, as the parameter is already moved from; message_ must stay declared
// first.
Exception::Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}

EFOpenError::EFOpenError(const QString& fileName, const QString& reason)
    : Exception(QCoreApplication::translate("Exception", "Cannot open file \"%1\". %2").arg(fileName, reason)) {}

EReadError::EReadError() : Exception(QCoreApplication::translate("Exception", "Stream read error")) {}

EOutOfMemory::EOutOfMemory() : Exception(QCoreApplication::translate("Exception", "Out of memory")) {}
