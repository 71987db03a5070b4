#include "activation.h"
#include "ui_activation.h"

#include "createorderrunner.h"
#include "recordreaders.h"
#include "settingsstore.h"
#include "shopclient.h"
#include "toastwindow.h"

#include <QDebug>
#include <QDoubleValidator>
#include <QPointer>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimer>

#include <stdexcept>

namespace {

const int phoneLength = 11;
const int progressTickMs = 25;
const int progressFull = 100;
const int handOverCheckMs = 1000;

// This module's own handle on the settings store.
SettingsStore &settingsStore()
{
    static SettingsStore store;
    return store;
}

} // namespace

Activation::Activation(QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::Activation)
{
    ui->setupUi(this);

    ui->phoneNumberLineEdit->setText(settingsStore().value(SettingsStore::phoneKey));
    ui->versionListComboBox->setObjectName(QStringLiteral("versionListComboBox"));
    ui->phoneNumberLineEdit->setPlaceholderText(QStringLiteral("请输入您的手机号"));
    ui->phoneNumberLineEdit->setMaxLength(phoneLength);

    resetQueryProgress();

    auto *numbersOnly = new QDoubleValidator(ui->phoneNumberLineEdit);
    numbersOnly->setDecimals(0);
    ui->phoneNumberLineEdit->setValidator(numbersOnly);

    ui->versionListComboBox->setFixedSize(190, 30);
    ui->phoneNumberLineEdit->setFixedSize(190, 30);
    ui->activationProgressBar->setFixedHeight(9);

    // The box's read-only face is a line edit of its own that a screen reader reaches separately.
    ui->versionListComboBox->lineEdit()->setAccessibleName(ui->versionListComboBox->accessibleName());
    setTabOrder(ui->versionListComboBox, ui->phoneNumberLineEdit);
    setTabOrder(ui->phoneNumberLineEdit, ui->activateButton);

    setObjectName(QStringLiteral("activation"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    connect(ui->activateButton, &QPushButton::clicked, this, &Activation::activeButtonClicked);
}

Activation::~Activation() = default;

void Activation::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    if (versionListRequested)
        return;
    versionListRequested = true;
    // Asked for once the page is on screen, from the event loop: start-up's own requests have all
    // ended by then, and the page is visible while the list loads. Bound to the page, so a page
    // that is already gone never loads.
    QTimer::singleShot(0, this, [this] { loadVersionList(); });
}

void Activation::loadVersionList()
{
    QList<VersionItem> versions;
    // The request waits in a nested event loop; whoever deletes the page meanwhile must not
    // leave this call writing into it.
    const QPointer<Activation> alive(this);
    try {
        const QString url = createUrl(QStringLiteral("/public/version_list.json")) + QStringLiteral("?id=")
            + percentEncoded(PRODUCT_ID);
        versions = getJson(url, [](const QJsonDocument &document) {
            // A proxy's HTML page is no list: saying nothing would leave an empty box unexplained.
            if (!document.isArray())
                throw std::runtime_error("version list answer is not a JSON array");
            return readVersionList(document);
        });
    } catch (const std::exception &) {
        if (!alive)
            return;
        ToastWindow::popup(QStringLiteral("获取版本列表失败"));
    }
    if (!alive)
        return;
    for (const VersionItem &version : versions)
        ui->versionListComboBox->addItem(version.name, QVariant::fromValue(version));
}

void Activation::activeButtonClicked()
{
    if (ui->versionListComboBox->currentIndex() == -1) {
        ToastWindow::popup(QStringLiteral("请选择版本"));
        return;
    }

    const QString phone = ui->phoneNumberLineEdit->text().trimmed();
    static const QRegularExpression mobileNumber(QStringLiteral("^1[3456789]\\d{9}$"));
    if (phone.isEmpty() || !mobileNumber.match(phone).hasMatch()) {
        ToastWindow::popup(QStringLiteral("请输入正确的手机号"));
        return;
    }

    const VersionItem item = ui->versionListComboBox->currentData(Qt::UserRole).value<VersionItem>();
    // Remembered before the lookup, so the number comes back next time whatever the lookup says.
    settingsStore().setValue(SettingsStore::phoneKey, phone);

    startQueryProgress();
    ui->activateButton->setEnabled(false);

    // The page is the receiver of every connection: its destruction cuts them, so a lookup that
    // outlives the page never calls back into it.
    auto *runner = new CreateOrderRunner(phone, item);
    connect(runner, &CreateOrderRunner::gotoOrderPage, this, &Activation::sendSignal_gotoOrderPage);
    connect(runner, &CreateOrderRunner::gotoPayPage, this, &Activation::sendSignal_gotoPayPage);
    connect(runner, &CreateOrderRunner::queryError, this, &Activation::handleQueryError);
    connect(runner, &CreateOrderRunner::phoneOrderNotExits, this, &Activation::handlePhoneOrderNotExits);
    QThreadPool::globalInstance()->start(runner, 0);
}

void Activation::startQueryProgress()
{
    if (progressTimer) {
        progressTimer->stop();
        progressTimer->deleteLater();
        progressTimer = nullptr;
        progressValue = 0;
    }
    ui->progressBarFrame->show();
    ui->activationProgressBar->setValue(0);

    progressTimer = new QTimer(this);
    progressTimer->setInterval(progressTickMs);
    connect(
        progressTimer, &QTimer::timeout, progressTimer, [this] { advanceProgress(); }, Qt::DirectConnection);
    progressTimer->start();
}

void Activation::advanceProgress()
{
    // Shows 0, 1, ... 100 on successive ticks, then stays full while the counter swings 100/101.
    if (progressValue > progressFull - 1)
        progressValue = progressFull;
    ui->activationProgressBar->setValue(progressValue);
    ++progressValue;
}

void Activation::resetQueryProgress()
{
    ui->progressBarFrame->hide();
    if (progressTimer) {
        progressTimer->stop();
        progressTimer->deleteLater();
        progressTimer = nullptr;
    }
    progressValue = 0;
}

void Activation::hideProgressbarFrameAndEnableActiveButton()
{
    resetQueryProgress();
    ui->activateButton->setEnabled(true);
}

void Activation::handOverOnceProgressIsFull(const std::function<void()> &handOver)
{
    // Checked once a second from the answer on, so the customer always sees the bar complete. The
    // bar itself is asked: the counter reaches 100 one tick before the bar shows it.
    auto *check = new QTimer(this);
    connect(check, &QTimer::timeout, this, [this, check, handOver] {
        if (ui->activationProgressBar->value() < progressFull)
            return;
        // Stopped as well as released: a receiver that waits in a nested event loop must not
        // see a second hand-over before the deferred delete runs.
        check->stop();
        check->deleteLater();
        handOver();
    });
    check->start(handOverCheckMs);
}

void Activation::sendSignal_gotoPayPage(const VersionItem &versionId)
{
    qDebug() << "sendSignal_gotoPayPage";
    handOverOnceProgressIsFull([this, versionId] { emit gotoPayPage(versionId); });
}

void Activation::sendSignal_gotoOrderPage(const Order &order)
{
    qDebug() << "sendSignal_gotoOrderPage";
    handOverOnceProgressIsFull([this, order] { emit gotoOrderPage(order); });
}

void Activation::handleQueryError()
{
    hideProgressbarFrameAndEnableActiveButton();
    ToastWindow::toast(this, QStringLiteral("查询失败，请重新查询"));
}

void Activation::handlePhoneOrderNotExits()
{
    // The progress keeps running: the worker's gotoPayPage follows right behind.
    ToastWindow::toast(this, QStringLiteral("该手机号不存在授权，将跳转至付款页面"));
}

void Activation::showToastFuck(const QString &text) { ToastWindow::popup(text); }
