// Message boxes, the beep, and the "Please wait." form.
#include "message.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace applet {

namespace {

// Created on first use and shared by ShowMessage and SetMessageHandler; it stays empty until a
// handler is installed, and while it is empty ShowMessage builds a real message box.
MessageHandler& Handler() {
    static MessageHandler handler;
    return handler;
}

// Shared by Beep and SetBeepHandler in the same way; an empty handler makes Beep fall back to
// QApplication::beep.
BeepHandler& Beeper() {
    static BeepHandler handler;
    return handler;
}

}  // namespace

int ShowMessage(QWidget* parent, const QString& text, MsgKind kind, MsgButtons buttons) {
    // An installed handler answers instead of the box, and its return value is passed back
    // unchanged, so it is not limited to Ok, Yes and No.
    if (Handler()) return Handler()(Message{parent, text, kind, buttons});

    QMessageBox box(parent);
    switch (kind) {
        case MsgKind::Plain:
            box.setWindowTitle(QString::fromLatin1(kAppletName));
            break;
        case MsgKind::Information:
            box.setIcon(QMessageBox::Information);
            box.setWindowTitle(QStringLiteral("Information"));
            break;
        case MsgKind::Error:
            box.setIcon(QMessageBox::Critical);
            box.setWindowTitle(QStringLiteral("Error"));
            break;
        case MsgKind::Confirmation:
            box.setIcon(QMessageBox::Question);
            box.setWindowTitle(QStringLiteral("Confirm"));
            break;
    }
    box.setText(text);
    if (buttons == MsgButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // The Escape button also answers closing the box from its title bar: No for a question, Ok
        // otherwise.
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
    }
    int result = box.exec();
    // Any other result from exec is turned into the answer Escape would have given, so that
    // callers see only Ok, Yes or No.
    if (result != QMessageBox::Yes && result != QMessageBox::No && result != QMessageBox::Ok)
        result = buttons == MsgButtons::YesNo ? QMessageBox::No : QMessageBox::Ok;
    return result;
}

MessageHandler SetMessageHandler(MessageHandler handler) {
    // The old handler is moved out before the new one is stored, so a test can put the old one
    // back when it is done.
    MessageHandler old = std::move(Handler());
    Handler() = std::move(handler);
    return old;
}

void Beep() {
    if (Beeper())
        Beeper()();
    else
        QApplication::beep();
}

BeepHandler SetBeepHandler(BeepHandler handler) {
    BeepHandler old = std::move(Beeper());
    Beeper() = std::move(handler);
    return old;
}

void CentreOnScreen(QWidget* window) {
    // A window that has not been shown yet may have no screen, so the primary screen is used; with
    // no screen at all the window is not moved.
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    QRect frame = window->frameGeometry();
    // The whole frame, title bar included, is centred in the screen's available area (the work
    // area), and then the window is moved by the frame's top-left corner.
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

// These flags give a title bar without close, minimise or maximise buttons, so the user cannot
// dismiss the wait form; only its creator closes it.
TfrmMessage::TfrmMessage(QWidget* owner, const QString& text)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmMessage"));
    setWindowTitle(QStringLiteral("Please wait."));
    // The placeholder text is replaced with `text` right away.
    lblMessage = new QLabel(QStringLiteral("Please wait..."), this);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->setText(text);
    lblMessage->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 18, 24, 18);
    layout->addWidget(lblMessage);
    // The fixed size constraint keeps the form at the size of its label plus the margins, so it
    // cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void TfrmMessage::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The form is centred after the base show, once its frame has the size it is shown with.
    CentreOnScreen(this);
}

}  // namespace applet
