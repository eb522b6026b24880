// The applet's messages: the one function every message box of the applet
// goes through, the beep of a refused key, and TfrmMessage, the small
// "Please wait." form shown while the service restarts.
//
// Tests answer message boxes and count beeps by installing handlers:
//
//   applet::SetMessageHandler([&](const applet::Message& m) {
//       seen.push_back(m.text);
//       return QMessageBox::Yes;
//   });
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <functional>

class QLabel;

namespace applet {

enum class MsgKind {
    Plain,         // no icon, the applet's name as caption
    Information,   // information icon
    Error,         // error icon
    Confirmation,  // question icon
};

enum class MsgButtons {
    Ok,
    YesNo,
};

struct Message {
    QWidget* parent;
    QString text;
    MsgKind kind;
    MsgButtons buttons;
};

// Shows `text` modally and returns the button pressed (QMessageBox::Ok,
// Yes or No; Escape answers Ok for Ok, No for YesNo).
int ShowMessage(QWidget* parent, const QString& text, MsgKind kind, MsgButtons buttons = MsgButtons::Ok);

// Replaces the message box: every ShowMessage calls `handler` instead and
// returns its answer. An empty handler restores the message box. Returns the
// handler that was installed before.
using MessageHandler = std::function<int(const Message&)>;
MessageHandler SetMessageHandler(MessageHandler handler);

// The beep of a refused key.
void Beep();
using BeepHandler = std::function<void()>;
BeepHandler SetBeepHandler(BeepHandler handler);

// The applet's name, as the control panel lists it.
inline constexpr const char* kAppletName = "Tarnwick  QUAY Service";

// "Please wait." with a message: fixed border, no title-bar buttons, centred
// on the screen. Shown non-modally; its creator frees it.
class TfrmMessage : public QDialog {
    Q_OBJECT
  public:
    TfrmMessage(QWidget* owner, const QString& text);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QLabel* lblMessage;
};

// Moves `window` to the centre of the screen it is on.
void CentreOnScreen(QWidget* window);

}  // namespace applet
