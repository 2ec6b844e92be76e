#include "TButton.h"

#include <QKeyEvent>

#include "TApplication.h"

TButton::TButton(QWidget* owner) : QPushButton(owner) {
    connect(this, &QPushButton::clicked, this, [this] { RunHandler([this] { emit OnClick(this); }); });
}

void TButton::keyPressEvent(QKeyEvent* event) {
    // A focused push button is clicked by Enter as by Space; a held key clicks once.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!event->isAutoRepeat()) click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}
