// The access list form.
#include "accesslist.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstring>
#include <vector>

#include "message.h"
#include "misc.h"
#include "platform/winerror.h"

namespace applet {

namespace {

// Matched without regard to letter case, so a value stored as "iswhitelist" or "ACTIVEENTRIES" is
// still taken as one of the two settings and never listed as a device.
bool IsListSetting(const char* name) {
    return strcasecmp(name, "IsWhiteList") == 0 || strcasecmp(name, "ActiveEntries") == 0;
}

// Both lists allow a single selection, so SelectedEntry's first selected item is the only one.
// They are sorted, so a moved entry lands in order rather than at the end. They are not editable,
// because an entry's text becomes a registry value name on save.
QListWidget* NewList(const char* name, QWidget* parent) {
    auto* list = new QListWidget(parent);
    list->setObjectName(QString::fromLatin1(name));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSortingEnabled(true);
    return list;
}

// Every button gets both an object name and a caption. The `&` in a caption marks its keyboard
// accelerator.
QPushButton* NewButton(const char* name, const char* caption, QWidget* parent) {
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    // Enter on a focused button presses that button; from anywhere else it
    // presses the default Ok.
    button->setAutoDefault(true);
    return button;
}

// The name goes to the registry as UTF-8, the same encoding LoadAccessList decodes with. The
// result is the registry call's error code, ERROR_SUCCESS when the value was stored.
uint32_t WriteDword(plat::HKEY key, const QString& name, uint32_t value) {
    const QByteArray n = name.toUtf8();
    return plat::RegSetValueEx(key, n.constData(), plat::REG_DWORD, &value, sizeof value);
}

}  // namespace

// Widgets are built and wired before LoadAccessList runs, because loading ends in UpdateButtons,
// which touches every button. The window flags customise the title bar down to the title alone, so
// the form is left through Ok or Cancel.
TfrmAccessList::TfrmAccessList(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmAccessList"));
    setWindowTitle(QStringLiteral("Access List"));

    grbAccessList = new QGroupBox(QStringLiteral(" Access List "), this);
    grbAccessList->setObjectName(QStringLiteral("grbAccessList"));
    rdbBlackList = new QRadioButton(QStringLiteral("List contains DENIED devices (&Black list)"), grbAccessList);
    rdbBlackList->setObjectName(QStringLiteral("rdbBlackList"));
    rdbWhiteList = new QRadioButton(QStringLiteral("List contains ALLOWED devices (&White list)"), grbAccessList);
    rdbWhiteList->setObjectName(QStringLiteral("rdbWhiteList"));
    lisAccess = NewList("lisAccess", grbAccessList);
    cmdRemoveFromAccessList = NewButton("cmdRemoveFromAccessList", "&Remove", grbAccessList);
    cmdRemoveAllFromAccessList = NewButton("cmdRemoveAllFromAccessList", "Re&move All", grbAccessList);

    grbSeenDevices = new QGroupBox(QStringLiteral(" Known devices (recently connected) "), this);
    grbSeenDevices->setObjectName(QStringLiteral("grbSeenDevices"));
    lisKnown = NewList("lisKnown", grbSeenDevices);
    cmdAddToAccessList = NewButton("cmdAddToAccessList", "A&dd to List", grbSeenDevices);
    cmdClearKnownList = NewButton("cmdClearKnownList", "&Clear List", grbSeenDevices);
    cmdAddAllToAccessList = NewButton("cmdAddAllToAccessList", "Add &All to List", grbSeenDevices);

    cmdOk = NewButton("cmdOk", "Ok", this);
    // With Ok as the default button, Enter pressed where no button has the focus saves the lists.
    cmdOk->setDefault(true);
    cmdCancel = NewButton("cmdCancel", "Cancel", this);

    auto* accessButtons = new QVBoxLayout;
    accessButtons->addWidget(cmdRemoveFromAccessList);
    accessButtons->addWidget(cmdRemoveAllFromAccessList);
    accessButtons->addStretch(1);
    auto* accessRow = new QHBoxLayout;
    accessRow->addWidget(lisAccess, 1);
    accessRow->addLayout(accessButtons);
    auto* accessBox = new QVBoxLayout(grbAccessList);
    accessBox->addWidget(rdbBlackList);
    accessBox->addWidget(rdbWhiteList);
    accessBox->addLayout(accessRow, 1);

    auto* knownButtons = new QVBoxLayout;
    knownButtons->addWidget(cmdAddToAccessList);
    knownButtons->addWidget(cmdClearKnownList);
    knownButtons->addWidget(cmdAddAllToAccessList);
    knownButtons->addStretch(1);
    auto* knownBox = new QHBoxLayout(grbSeenDevices);
    knownBox->addWidget(lisKnown, 1);
    knownBox->addLayout(knownButtons);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    // The stretch factors split spare height 3:2 between the access list and the known devices.
    layout->addWidget(grbAccessList, 3);
    layout->addWidget(grbSeenDevices, 2);
    layout->addLayout(buttons);
    resize(480, 460);

    // These keep Remove and Add in step with the selection between the fuller refreshes
    // UpdateButtons does after each move.
    connect(lisAccess, &QListWidget::itemSelectionChanged, this,
            [this] { cmdRemoveFromAccessList->setEnabled(SelectedEntry(lisAccess) != nullptr); });
    connect(lisKnown, &QListWidget::itemSelectionChanged, this,
            [this] { cmdAddToAccessList->setEnabled(SelectedEntry(lisKnown) != nullptr); });
    // MoveEntry ignores a null entry, so a click or double-click with nothing selected does
    // nothing.
    auto remove = [this] { MoveEntry(SelectedEntry(lisAccess), lisKnown); };
    auto add = [this] { MoveEntry(SelectedEntry(lisKnown), lisAccess); };
    connect(cmdRemoveFromAccessList, &QPushButton::clicked, this, remove);
    connect(lisAccess, &QListWidget::itemDoubleClicked, this, remove);
    connect(cmdAddToAccessList, &QPushButton::clicked, this, add);
    connect(lisKnown, &QListWidget::itemDoubleClicked, this, add);
    // Item 0 is taken each time because MoveEntry deletes the source item and the rows shift up.
    // The loop ends when the list is empty; for example, three entries take three passes.
    connect(cmdRemoveAllFromAccessList, &QPushButton::clicked, this, [this] {
        while (lisAccess->count() > 0) MoveEntry(lisAccess->item(0), lisKnown);
    });
    connect(cmdAddAllToAccessList, &QPushButton::clicked, this, [this] {
        while (lisKnown->count() > 0) MoveEntry(lisKnown->item(0), lisAccess);
    });
    // This only empties the form's list. The key is untouched until Ok, and SaveAccessList then
    // drops these devices, since it deletes the whole key before writing.
    connect(cmdClearKnownList, &QPushButton::clicked, this, [this] {
        lisKnown->clear();
        UpdateButtons();
    });
    connect(cmdOk, &QPushButton::clicked, this, &TfrmAccessList::cmdOkClick);
    // Cancel closes without writing anything, whatever was moved or cleared.
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    LoadAccessList();
}

// The form lives on the stack, so it is freed when exec returns. The result is QDialog::Accepted
// only after cmdOkClick saved successfully.
int TfrmAccessList::ShowModal(QWidget* owner) {
    TfrmAccessList form(owner);
    return form.exec();
}

// Centring happens after the base class has shown the dialog, when its final size is known.
void TfrmAccessList::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnScreen(this);
}

// Returns null when nothing is selected; callers use that both to disable buttons and to make
// moves no-ops.
QListWidgetItem* TfrmAccessList::SelectedEntry(QListWidget* list) {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

// FLoaded is cleared first, so every early return leaves Ok refusing to save. A missing key is
// created and read as empty, so a first list can be stored. Any other open failure leaves both
// lists empty.
void TfrmAccessList::LoadAccessList() {
    FLoaded = false;
    RegKey key;
    uint32_t err = key.Open(kAccessListKey, plat::KEY_READ);
    if (err == plat::ERROR_FILE_NOT_FOUND) err = key.Create(kAccessListKey, plat::KEY_READ);
    if (err != plat::ERROR_SUCCESS) {
        UpdateButtons();
        return;
    }

    // If the setting is absent or unreadable, `white` stays 0 and the black list option is chosen.
    uint32_t white = 0;
    (void)ReadDword(key.get(), "IsWhiteList", &white);

    // Read everything first: a key that fails half-way shows nothing,
    // rather than a part that Ok would then store as the whole list.
    std::vector<std::pair<QString, bool>> entries;
    // One byte beyond the longest value name leaves room for the terminating zero.
    std::vector<char> name(plat::kRegMaxValueName + 1);
    for (uint32_t index = 0;; ++index) {
        // The size is reset on each pass because the call takes it as the buffer size and hands
        // back the name's length, which the fromUtf8 below uses.
        uint32_t nameSize = static_cast<uint32_t>(name.size());
        // Only a 4-byte value is read into `value`; `size` reports how many bytes the value
        // actually holds.
        uint32_t type = 0, value = 0, size = sizeof value;
        err = plat::RegEnumValue(key.get(), index, name.data(), &nameSize, &type, &value, &size);
        if (err == plat::ERROR_NO_MORE_ITEMS) break;
        // Data longer than a DWORD answers "more data": not a DWORD, so 0.
        if (err != plat::ERROR_SUCCESS && err != plat::ERROR_MORE_DATA) {
            UpdateButtons();
            return;
        }
        // The two settings are read separately and are not devices.
        if (IsListSetting(name.data())) continue;
        // Only a complete 4-byte REG_DWORD counts. A DWORD 1 goes to the access list; a DWORD 0, a
        // string "1" or an 8-byte binary value (MORE_DATA) goes to the known list.
        const bool dword = err == plat::ERROR_SUCCESS && type == plat::REG_DWORD && size == sizeof value;
        entries.emplace_back(QString::fromUtf8(name.data(), nameSize), dword && value != 0);
    }

    (white != 0 ? rdbWhiteList : rdbBlackList)->setChecked(true);
    lisAccess->clear();
    // Enumeration order does not matter here, since both lists sort themselves.
    for (const auto& [entry, listed] : entries) (listed ? lisAccess : lisKnown)->addItem(entry);
    // Set only after every value was read, which is the condition cmdOkClick checks before saving.
    FLoaded = true;
    UpdateButtons();
}

// Recomputes all five list buttons from the current selections and counts. Clear and Add All need
// a non-empty known list; Ok and Cancel are never disabled.
void TfrmAccessList::UpdateButtons() {
    cmdRemoveFromAccessList->setEnabled(SelectedEntry(lisAccess) != nullptr);
    cmdRemoveAllFromAccessList->setEnabled(lisAccess->count() > 0);
    cmdAddToAccessList->setEnabled(SelectedEntry(lisKnown) != nullptr);
    cmdAddAllToAccessList->setEnabled(lisKnown->count() > 0);
    cmdClearKnownList->setEnabled(lisKnown->count() > 0);
}

// The text is copied into the target, which sorts it into place, and the source item is then
// deleted. The source then selects the row now at the same position, or its last row. For example,
// removing row 2 of 3 leaves 2 rows and selects row 1; removing row 0 selects the new row 0.
void TfrmAccessList::MoveEntry(QListWidgetItem* entry, QListWidget* target) {
    if (entry == nullptr) return;
    QListWidget* source = entry->listWidget();
    target->addItem(entry->text());
    const int position = source->row(entry);
    delete source->takeItem(position);
    // Clearing first makes the selection hold exactly the chosen row, and the resulting selection
    // signal updates Remove or Add.
    source->clearSelection();
    if (source->count() > 0) {
        const int row = position < source->count() ? position : source->count() - 1;
        source->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    } else {
        // An emptied list has no current item, so UpdateButtons disables its selection-based
        // button.
        source->setCurrentItem(nullptr);
    }
    UpdateButtons();
}

// Returns the first registry error, or the commit's result. The key is rebuilt from scratch:
// IsWhiteList is 1 or 0, ActiveEntries is the access list's count, and each device is written with
// 1 (access list) or 0 (known list). A device removed from both lists therefore disappears from
// the key.
uint32_t TfrmAccessList::SaveAccessList() {
    // One transaction: the library reads this key at every PADI and must
    // see the old list or the new one, never an empty key in between; a
    // failure anywhere leaves the old list as it was.
    plat::RegTransaction tx;
    // If the transaction cannot start, nothing has been touched.
    if (uint32_t err = tx.Begin(); err != plat::ERROR_SUCCESS) return err;
    uint32_t err = plat::RegDeleteTree(plat::HKEY_LOCAL_MACHINE, kAccessListKey);
    // A key that does not exist yet counts as deleted.
    if (err != plat::ERROR_SUCCESS && err != plat::ERROR_FILE_NOT_FOUND) return err;
    RegKey key;
    // An ACCESS_DENIED here or from the delete reaches cmdOkClick, which then asks for
    // administrative privileges.
    if (err = key.Create(kAccessListKey, plat::KEY_ALL_ACCESS); err != plat::ERROR_SUCCESS) return err;
    if (err = WriteDword(key.get(), QStringLiteral("IsWhiteList"), rdbWhiteList->isChecked() ? 1 : 0);
        err != plat::ERROR_SUCCESS)
        return err;
    if (err = WriteDword(key.get(), QStringLiteral("ActiveEntries"), static_cast<uint32_t>(lisAccess->count()));
        err != plat::ERROR_SUCCESS)
        return err;
    // The access list is written first with 1, then the known list with 0.
    for (QListWidget* list : {lisAccess, lisKnown}) {
        const uint32_t value = list == lisAccess ? 1 : 0;
        for (int row = 0; row < list->count(); ++row) {
            if (err = WriteDword(key.get(), list->item(row)->text(), value); err != plat::ERROR_SUCCESS) return err;
        }
    }
    // Committing is the last step; only its success makes the rebuilt key visible in place of the
    // old one.
    key.Close();
    return tx.Commit();
}

// Unreadable lists reject the form. An access-denied or other save error keeps the form open, so
// the user can retry or cancel. Only a full save accepts.
void TfrmAccessList::cmdOkClick() {
    if (!FLoaded) {
        // Nothing was read, so there is nothing to write back: storing the
        // empty lists would wipe whatever the key holds.
        ShowMessage(this, QStringLiteral("The access list could not be read, so it has not been saved."),
                    MsgKind::Error);
        reject();
        return;
    }
    const uint32_t err = SaveAccessList();
    if (err == plat::ERROR_ACCESS_DENIED) {
        ShowMessage(this,
                    QStringLiteral("Failed to change service configuration. Please login with "
                                   "administrative privileges!"),
                    MsgKind::Error);
        return;
    }
    if (err != plat::ERROR_SUCCESS) {
        ShowMessage(this,
                    QStringLiteral("Failed to save the access list (error %1). The stored list is "
                                   "unchanged.")
                        .arg(err),
                    MsgKind::Error);
        return;
    }
    accept();
}

}  // namespace applet
