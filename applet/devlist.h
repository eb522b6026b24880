// TfrmDevList: the applet's main window, opened when the applet is opened.
//
// Its caption carries the service's version. The group of configuration
// profiles is offered only when the applet runs from TwQuayCfgCPL.cpl; the
// access list form opens from "Access &List...".
#pragma once

#include <QDialog>

class QGroupBox;
class QPushButton;

namespace applet {

// The Version value of the service's parameters, or "?.??" when the key
// cannot be read or the value is empty or missing.
QString ReadServiceVersion();

class TfrmDevList : public QDialog {
    Q_OBJECT
  public:
    explicit TfrmDevList(QWidget* owner);

  public slots:
    void cmdAccessListClick();

  private:
    void showEvent(QShowEvent* event) override;

    QGroupBox* grbProfiles;
    QGroupBox* grbGlobalSettings;
    QPushButton* cmdAccessList;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;
};

}  // namespace applet
