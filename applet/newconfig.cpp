// The new-configuration dialog.
#include "newconfig.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "message.h"
#include "misc.h"

namespace applet {

namespace {

// The background of the fields that belong to the choice not in use.
const QColor kGrey(0x80, 0x80, 0x80);

// The MAC edit lets only these characters be typed. Its dashes come from the input mask, so a
// typed '-' is refused with a beep.
const char* const kHexDigits = "0123456789ABCDEF";
const char* const kDecimalDigits = "0123456789";
// Twelve digits plus five dashes, the length of the mask's display text.
constexpr qsizetype kMacLength = 17;

// The background roles a field paints itself with: Base for edits and
// popup lists, Button for the face of a drop-down list.
void SetFieldColour(QWidget* field, const QColor& colour) {
    QPalette p = field->palette();
    p.setColor(QPalette::Base, colour);
    // A combo box paints its closed face with the Button role, so greying only Base would leave it
    // unchanged.
    if (qobject_cast<QComboBox*>(field) != nullptr) p.setColor(QPalette::Button, colour);
    field->setPalette(p);
}

}  // namespace

FilteredEdit::FilteredEdit(const QString& allowed, QWidget* parent) : QLineEdit(parent), allowed_(allowed) {}

void FilteredEdit::keyPressEvent(QKeyEvent* event) {
    const QString text = event->text();
    // Keys without text (arrows, Home), Delete, Backspace and Ctrl or Meta chords pass unfiltered.
    // This means text pasted with Ctrl+V is not filtered.
    const bool controlKey = text.isEmpty() || event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace ||
                            (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
    if (controlKey) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    QString upper;
    for (QChar c : text) {
        QChar u = c.toUpper();
        // Only printable ASCII is checked. One forbidden character rejects the whole event with a
        // beep, and accepting the event keeps it from reaching the parent.
        if (u.unicode() >= 32 && u.unicode() <= 127 && !allowed_.contains(u)) {
            Beep();
            event->accept();
            return;
        }
        upper += u;
    }
    // Text that is already upper case is passed on as the original event.
    if (upper == text) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    // Otherwise a copy with the upper-case text, but the same key, modifiers and native codes, is
    // handled, so a typed "a" is inserted as "A". Its accepted state is then copied back to the
    // original event.
    QKeyEvent changed(event->type(), event->key(), event->modifiers(), event->nativeScanCode(),
                      event->nativeVirtualKey(), event->nativeModifiers(), upper, event->isAutoRepeat(),
                      static_cast<quint16>(event->count()));
    QLineEdit::keyPressEvent(&changed);
    event->setAccepted(changed.isAccepted());
}

TfrmNewConfig::TfrmNewConfig(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("frmNewConfig"));
    setWindowTitle(QStringLiteral("New configuration"));

    lblDesc = new QLabel(QStringLiteral("Please enter the device address for the new configuration. You may enter "
                                        "the address as MAC or EMC/DECT no."),
                         this);
    lblDesc->setObjectName(QStringLiteral("lblDesc"));
    lblDesc->setWordWrap(true);

    rdbMac = new QRadioButton(QStringLiteral("M&AC address:"), this);
    rdbMac->setObjectName(QStringLiteral("rdbMac"));
    edMac = new FilteredEdit(QString::fromLatin1(kHexDigits), this);
    edMac->setObjectName(QStringLiteral("edMac"));
    // Six groups of two hexadecimal digits, fixed dashes, "_" for an
    // unfilled position; 17 characters.
    edMac->setInputMask(QStringLiteral("HH-HH-HH-HH-HH-HH;_"));

    rdbDectNo = new QRadioButton(QStringLiteral("&DECT number:"), this);
    rdbDectNo->setObjectName(QStringLiteral("rdbDectNo"));
    edDectNo = new FilteredEdit(QString::fromLatin1(kDecimalDigits), this);
    edDectNo->setObjectName(QStringLiteral("edDectNo"));

    lblEmc = new QLabel(QStringLiteral("&EMC:"), this);
    lblEmc->setObjectName(QStringLiteral("lblEmc"));
    cmbEmc = new QComboBox(this);
    cmbEmc->setObjectName(QStringLiteral("cmbEmc"));
    cmbEmc->addItem(QStringLiteral("322  (TW 53010 Modules)"));
    cmbEmc->addItem(QStringLiteral("2921  (TW 53012 Modules)"));
    // Index 1 is the 2921 entry. EMC 321, which DectNoToMac also knows, is not offered in the
    // list.
    cmbEmc->setCurrentIndex(kEmc2921);
    lblEmc->setBuddy(cmbEmc);

    cmdOk = new QPushButton(QStringLiteral("Ok"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setDefault(true);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto* fields = new QGridLayout;
    fields->addWidget(rdbMac, 0, 0);
    fields->addWidget(edMac, 0, 1);
    fields->addWidget(rdbDectNo, 1, 0);
    fields->addWidget(edDectNo, 1, 1);
    auto* emcLabelRow = new QHBoxLayout;
    // The spacing indents the EMC label under the DECT-number choice it belongs to.
    emcLabelRow->addSpacing(24);
    emcLabelRow->addWidget(lblEmc);
    fields->addLayout(emcLabelRow, 2, 0);
    fields->addWidget(cmbEmc, 2, 1);
    fields->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblDesc);
    layout->addSpacing(6);
    layout->addLayout(fields);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Because of the fixed size constraint, this width of the word-wrapped description decides the
    // dialog's width.
    lblDesc->setFixedWidth(360);

    connect(rdbMac, &QRadioButton::clicked, this, &TfrmNewConfig::rdbMacDectNoClick);
    connect(rdbDectNo, &QRadioButton::clicked, this, &TfrmNewConfig::rdbMacDectNoClick);
    connect(cmdOk, &QPushButton::clicked, this, &TfrmNewConfig::cmdOkClick);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The filter lets focusing or clicking a field select its radio choice; see eventFilter.
    for (QWidget* field :
         {static_cast<QWidget*>(edMac), static_cast<QWidget*>(edDectNo), static_cast<QWidget*>(cmbEmc)})
        field->installEventFilter(this);

    // rdbMacDectNoClick greys the DECT-number fields and puts the focus into the MAC edit.
    rdbMac->setChecked(true);
    rdbMacDectNoClick();
}

int TfrmNewConfig::Execute(QString* name) {
    // Only the choice is reset on each run; the fields keep whatever was typed in them before.
    rdbMac->setChecked(true);
    rdbMacDectNoClick();
    int result = exec();
    if (result != QDialog::Accepted) return result;
    *name = DeviceAddress();
    return result;
}

int TfrmNewConfig::Execute(QWidget* owner, QString* name) {
    TfrmNewConfig dialog(owner);
    return dialog.Execute(name);
}

QString TfrmNewConfig::DeviceAddress() const {
    // The display text as cmdOkClick checked it: upper case, with dashes, for example
    // "02-5C-19-C0-00-01".
    if (rdbMac->isChecked()) return edMac->displayText();
    // The list has only two entries, so any index other than kEmc322 means 2921.
    uint32_t emc = cmbEmc->currentIndex() == kEmc322 ? 322 : 2921;
    // For example, EMC 2921 and DECT number 1 give "02-5C-19-C0-00-01".
    return QString::fromStdString(DectNoToMac(emc, edDectNo->text().toUInt()));
}

void TfrmNewConfig::UpdateColours() {
    // The colour comes from the application palette for the edit class, because the field's own
    // palette may already be grey.
    const QColor window = QApplication::palette(edMac).color(QPalette::Base);
    const bool mac = rdbMac->isChecked();
    SetFieldColour(edMac, mac ? window : kGrey);
    SetFieldColour(edDectNo, mac ? kGrey : window);
    SetFieldColour(cmbEmc, mac ? kGrey : window);
}

void TfrmNewConfig::rdbMacDectNoClick() {
    UpdateColours();
    if (rdbMac->isChecked())
        edMac->setFocus(Qt::OtherFocusReason);
    else
        edDectNo->setFocus(Qt::OtherFocusReason);
}

void TfrmNewConfig::SelectChoice(QRadioButton* choice) {
    // setChecked does not emit clicked, so rdbMacDectNoClick does not run and the focus the user
    // chose stays put. The colours are therefore updated here directly.
    if (!choice->isChecked()) choice->setChecked(true);
    UpdateColours();
}

bool TfrmNewConfig::eventFilter(QObject* watched, QEvent* event) {
    // Touching a field (entering it or clicking into it) picks its choice;
    // the focus stays where the user put it.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress) {
        if (watched == edMac) SelectChoice(rdbMac);
        if (watched == edDectNo || watched == cmbEmc) SelectChoice(rdbDectNo);
    }
    // The event is always passed on, so the field still gets its focus or click.
    return QDialog::eventFilter(watched, event);
}

void TfrmNewConfig::cmdOkClick() {
    if (rdbMac->isChecked()) {
        // The displayed text, not text(): a masked edit's text() drops the
        // unfilled positions, so a half-filled address would look complete.
        const QString address = edMac->displayText().toUpper();
        // The upper-case text is written back, so the field shows the address as it was checked.
        edMac->setText(address);
        // The address must be 17 characters of hexadecimal digits and dashes. An unfilled position
        // shows '_', so "02-5C-19-C0-00-0_" fails.
        bool valid = address.size() == kMacLength;
        for (QChar c : address) {
            if (c != QLatin1Char('-') && !QString::fromLatin1(kHexDigits).contains(c)) valid = false;
        }
        if (!valid) {
            ShowMessage(this, QStringLiteral("Please enter a valid MAC address (e.g. 02-5C-19-00-00-01)"),
                        MsgKind::Plain);
            edMac->setFocus(Qt::OtherFocusReason);
            return;
        }
    } else {
        bool ok = false;
        qlonglong number = edDectNo->text().toLongLong(&ok, 10);
        // Text that is not a number counts as -1, so the single range check below refuses it
        // together with values above kMaxDectNo (1048575).
        if (!ok) number = -1;
        if (number < 0 || number > static_cast<qlonglong>(kMaxDectNo)) {
            ShowMessage(this, QStringLiteral("Please enter a valid DECT number (e.g. 616240)"), MsgKind::Plain);
            edDectNo->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
    // The dialog is accepted only after the checks pass, so Execute reads DeviceAddress only from
    // input that was checked.
    accept();
}

}  // namespace applet
