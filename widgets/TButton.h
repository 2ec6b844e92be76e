#pragma once

#include <QPushButton>

#include "TObject.h"

// A push button whose click reaches the form's handler as OnClick(Sender). When
// focused, Space and Enter click it.
class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* owner);

signals:
    void OnClick(TObject* Sender);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
