#include "TButton.h"

#include "TApplication.h"

TButton::TButton(QWidget* owner) : QPushButton(owner) {
    connect(this, &QPushButton::clicked, this, [this] { RunHandler([this] { emit OnClick(this); }); });
}
