// TfrmAccessList: edits the access list the protocol library consults when
// a radio module asks to connect, and the known devices the library
// recorded beside it.
//
// The registry key ...\Parameters\AccessList holds the DWORDs IsWhiteList
// (non-zero: the list names the allowed devices, else the denied ones) and
// ActiveEntries (the number of listed devices), and one DWORD per device
// address: non-zero = on the list, 0 = known only. The form reads the key
// once when it is created and replaces it on Ok in one registry
// transaction, so the library never reads a half-written list.
//
// The device list opens it with
//
//   applet::TfrmAccessList::ShowModal(this);
#pragma once

#include <QDialog>

class QGroupBox;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

namespace applet {

class TfrmAccessList : public QDialog {
    Q_OBJECT
  public:
    // Loads the lists (LoadAccessList).
    explicit TfrmAccessList(QWidget* owner);

    // Creates the form with `owner`, shows it modally and frees it.
    static int ShowModal(QWidget* owner);

    // False when the key could not be read; Ok then saves nothing.
    bool Loaded() const { return FLoaded; }

  public slots:
    void cmdOkClick();

  private:
    void LoadAccessList();
    [[nodiscard]] uint32_t SaveAccessList();
    void UpdateButtons();
    void MoveEntry(QListWidgetItem* entry, QListWidget* target);
    static QListWidgetItem* SelectedEntry(QListWidget* list);
    void showEvent(QShowEvent* event) override;

    bool FLoaded = false;

    QGroupBox* grbAccessList;
    QRadioButton* rdbBlackList;
    QRadioButton* rdbWhiteList;
    QListWidget* lisAccess;
    QPushButton* cmdRemoveFromAccessList;
    QPushButton* cmdRemoveAllFromAccessList;
    QGroupBox* grbSeenDevices;
    QListWidget* lisKnown;
    QPushButton* cmdAddToAccessList;
    QPushButton* cmdClearKnownList;
    QPushButton* cmdAddAllToAccessList;
    QPushButton* cmdOk;
    QPushButton* cmdCancel;
};

}  // namespace applet
