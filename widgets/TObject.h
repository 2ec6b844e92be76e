#pragma once

#include <QObject>

// The sender handed to every event handler. The program's handlers take the
// object that raised the event; on Qt that is any QObject.
using TObject = QObject;
