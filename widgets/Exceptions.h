#pragma once

#include <QString>
#include <exception>
#include <string>

// The errors the widget layer raises. Nothing in the program catches them; the
// application's default handler shows Message() in a message box.
class Exception : public std::exception {
public:
    explicit Exception(QString message);
    const QString& Message() const { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// A file could not be opened: `Cannot open file "<path>". <reason>`.
class EFOpenError : public Exception {
public:
    EFOpenError(const QString& fileName, const QString& reason);
};

// Fewer bytes could be read than the stream needed.
class EReadError : public Exception {
public:
    EReadError();
};

// A buffer of the requested size could not be had.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory();
};
