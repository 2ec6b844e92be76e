#include "Exceptions.h"

#include <utility>

Exception::Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}

EFOpenError::EFOpenError(const QString& fileName, const QString& reason)
    : Exception(QStringLiteral("Cannot open file \"%1\". %2").arg(fileName, reason)) {}

EReadError::EReadError() : Exception(QStringLiteral("Stream read error")) {}

EOutOfMemory::EOutOfMemory() : Exception(QStringLiteral("Out of memory")) {}
