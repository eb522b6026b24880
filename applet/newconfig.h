// TfrmNewConfig: asks for the device address of a new configuration
// profile, either as a MAC address or as EMC and DECT number.
//
// The properties form runs it when a profile is created without a name:
//
//   QString name;
//   if (applet::TfrmNewConfig::Execute(owner, &name) == QDialog::Accepted)
//       ... create the profile `name` ...
#pragma once

#include <QDialog>
#include <QLineEdit>

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;

namespace applet {

// A line edit that filters typed characters: each is turned into upper case;
// a printable ASCII character (codes 32 to 127) outside `allowed` is
// discarded with a beep. Control keys and characters from code 128 up pass.
class FilteredEdit : public QLineEdit {
    Q_OBJECT
  public:
    FilteredEdit(const QString& allowed, QWidget* parent);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString allowed_;
};

class TfrmNewConfig : public QDialog {
    Q_OBJECT
  public:
    explicit TfrmNewConfig(QWidget* owner);

    // Runs the dialog modally. On Ok sets *name to the device address and
    // returns QDialog::Accepted; otherwise leaves *name alone and returns
    // QDialog::Rejected. Always starts with the MAC choice and EMC 2921.
    int Execute(QString* name);
    static int Execute(QWidget* owner, QString* name);

    // The device address the dialog was accepted with.
    QString DeviceAddress() const;

    // Index of EMC 322 and 2921 in cmbEmc.
    static constexpr int kEmc322 = 0;
    static constexpr int kEmc2921 = 1;

  public slots:
    void cmdOkClick();

  private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void rdbMacDectNoClick();
    void UpdateColours();
    void SelectChoice(QRadioButton* choice);

    QLabel* lblDesc;
    QRadioButton* rdbMac;
    FilteredEdit* edMac;
    QRadioButton* rdbDectNo;
    FilteredEdit* edDectNo;
    QLabel* lblEmc;
    QComboBox* cmbEmc;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;
};

}  // namespace applet
