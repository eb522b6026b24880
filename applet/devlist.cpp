// The device list form.
#include "devlist.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "accesslist.h"
#include "appletmodule.h"
#include "message.h"
#include "misc.h"

namespace applet {

QString ReadServiceVersion() {
    RegKey key;
    std::string version;
    if (key.Open(plat::kParametersKey, plat::KEY_READ) != 0 ||
        !ReadString(key.get(), "Version", &version) || version.empty())
        return QStringLiteral("?.??");
    return QString::fromStdString(version);
}

TfrmDevList::TfrmDevList(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmDevList"));
    setWindowTitle(QStringLiteral("Tarnwick QUAY Service Configuration") + QStringLiteral(" V") +
                   ReadServiceVersion());

    grbProfiles = new QGroupBox(QStringLiteral(" Configuration Profiles "), this);
    grbProfiles->setObjectName(QStringLiteral("grbProfiles"));
    grbProfiles->setMinimumHeight(120);

    grbGlobalSettings = new QGroupBox(QStringLiteral(" Global Settings "), this);
    grbGlobalSettings->setObjectName(QStringLiteral("grbGlobalSettings"));
    cmdAccessList = new QPushButton(QStringLiteral("Access &List..."), grbGlobalSettings);
    cmdAccessList->setObjectName(QStringLiteral("cmdAccessList"));
    cmdAccessList->setAutoDefault(false);
    auto* global = new QHBoxLayout(grbGlobalSettings);
    global->addStretch(1);
    global->addWidget(cmdAccessList);

    // Ok is not the default button: Enter stays with the focused control.
    cmdOk = new QPushButton(QStringLiteral("Ok"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setAutoDefault(false);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    cmdCancel->setAutoDefault(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grbProfiles, 1);
    layout->addWidget(grbGlobalSettings);
    layout->addLayout(buttons);
    resize(560, 420);

    connect(cmdAccessList, &QPushButton::clicked, this, &TfrmDevList::cmdAccessListClick);
    connect(cmdOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);

    // The profiles belong to the control-panel module only; under any other
    // file name the form offers the service and the global settings alone.
    grbProfiles->setVisible(IsAppletModuleFile());
}

void TfrmDevList::cmdAccessListClick() {
    TfrmAccessList::ShowModal(this);
}

void TfrmDevList::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    CentreOnScreen(this);
}

}  // namespace applet
