#include "orderpage.h"
#include "ui_orderpage.h"

#include "configtext.h"
#include "customlabel.h"
#include "remoteconfig.h"
#include "settingsstore.h"
#include "toastwindow.h"

#include <QClipboard>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QTextStream>
#include <QUrl>

#include <utility>

namespace {

const int productNameClicksBeforeClearing = 5;

// This module's own handle on the settings store.
SettingsStore &settingsStore()
{
    static SettingsStore store;
    return store;
}

// Links come from the shop's server: only web pages go to the browser, never a local file or
// program that the system would open or start.
void openInBrowser(const QString &link)
{
    const QUrl url(link, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qDebug() << "order page: not a web address, left unopened:" << link;
        return;
    }
    if (!QDesktopServices::openUrl(url))
        qDebug() << "order page: the browser did not open" << url;
}

// The version's name ends up in a file name that the save dialog proposes in the home folder:
// nothing in it may lead out of that folder or be a character Windows refuses in file names.
QString fileNamePart(const QString &name)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString part;
    part.reserve(name.size());
    for (const QChar c : name)
        part += (c.category() == QChar::Other_Control || forbidden.contains(c)) ? QLatin1Char('_') : c;
    while (part.contains(QLatin1String("..")))
        part.replace(QLatin1String(".."), QLatin1String("_"));
    return part;
}

void toClipboard(const QString &text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); }

} // namespace

OrderPage::OrderPage(Order order, const QString &customServiceUrl, QWidget *parent)
    : QFrame(parent)
    , ui(new Ui::OrderPage)
    , order(std::move(order))
    , customServiceUrl(customServiceUrl)
{
    ui->setupUi(this);

    ui->orderProductNameLabel->setText(this->order.versionItem.name);
    ui->telLable->setText(QStringLiteral("手机号:") + this->order.tel);
    ui->orderLable->setText(QStringLiteral("订单号:") + this->order.aliOrderId);
    ui->telLable->setAccessibleName(ui->telLable->text());
    ui->orderLable->setAccessibleName(ui->orderLable->text());
    ui->telLable->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ui->orderLable->setTextInteractionFlags(Qt::TextSelectableByMouse);

    connect(ui->orderProductNameLabel, &CustomLabel::click, this, &OrderPage::countProductNameClick);

    auto *footerLayout = new QHBoxLayout(ui->loadingAreaFrame);
    auto *firstFooter = new QLabel(ui->loadingAreaFrame);
    auto *secondFooter = new QLabel(ui->loadingAreaFrame);
    footerLayout->addWidget(firstFooter);
    footerLayout->addWidget(secondFooter);
    footerLayout->addStretch(3);

    connect(ui->downLoadButton, &QPushButton::clicked, this, [this] { openInBrowser(this->order.versionItem.url); });
    connect(ui->customBtn, &QPushButton::clicked, this, [this] { openInBrowser(this->customServiceUrl); });
    connect(ui->orderProductNameLabel_3, &CustomLabel::click, this, &OrderPage::copyCustomServiceUrl);

    // A null card key means the shop sent none; an empty one is still a card key.
    const bool cardKeyMode = !this->order.cardamom.isNull() && this->order.cardamonId != QLatin1String("-2");
    if (cardKeyMode)
        showCardKey(this->order.cardamonId == QLatin1String("-1"));
    else
        showDownloadLink();

    showConfigText(firstFooter, remoteConfig.text7);
    showConfigText(secondFooter, remoteConfig.text8);
}

OrderPage::~OrderPage() = default;

void OrderPage::setCustomServiceUrl(const QString &url) { customServiceUrl = url; }

void OrderPage::showToastFuck(const QString &text) { ToastWindow::popup(text); }

void OrderPage::showCardKey(bool soldOut)
{
    showConfigText(ui->tip_copy_label, remoteConfig.text9);

    const QString cardKey = soldOut ? QStringLiteral("卡密已售罄") : order.cardamom;
    ConfigText shown = remoteConfig.text5; // its colour, with the card key as the text
    shown.text = cardKey;
    showConfigText(ui->orderProductNameLabel_3, shown);
    ui->orderProductNameLabel_3->setAccessibleName(cardKey);
    ui->orderProductNameLabel_3->setAccessibleDescription(QStringLiteral("卡密"));
    ui->orderProductNameLabel_3->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *copyButton = new QPushButton(remoteConfig.text10.text);
    copyButton->setObjectName(QStringLiteral("orderPageCopyCardamomBtn"));
    auto *saveButton = new QPushButton(remoteConfig.text11.text);
    saveButton->setObjectName(QStringLiteral("orderPageSaveCardamomBtn"));
    for (QPushButton *button : { copyButton, saveButton }) {
        button->setMinimumWidth(80);
        button->setMaximumHeight(120);
    }
    connect(copyButton, &QPushButton::clicked, this, [this, cardKey, soldOut] { copyCardKey(cardKey, soldOut); });
    connect(saveButton, &QPushButton::clicked, this, [this, cardKey, soldOut] { saveCardKey(cardKey, soldOut); });

    ui->horizontalLayout_20->addStretch(0);
    ui->horizontalLayout_20->addWidget(copyButton);
    ui->horizontalLayout_20->addStretch(0);
    ui->horizontalLayout_20->addWidget(saveButton);
    ui->horizontalLayout_20->addStretch(0);
    // Tab goes on from the row above to the card key's buttons, left to right.
    setTabOrder(ui->customBtn, copyButton);
    setTabOrder(copyButton, saveButton);
}

void OrderPage::showDownloadLink()
{
    showConfigText(ui->tip_copy_label, remoteConfig.text4);
    showConfigText(ui->orderProductNameLabel_3, remoteConfig.text5);
    QFont bold = ui->orderProductNameLabel_3->font();
    bold.setWeight(QFont::Bold);
    ui->orderProductNameLabel_3->setFont(bold);

    auto *linkLabel = new CustomLabel(ui->tableLeftBottomFrame_4);
    linkLabel->setObjectName(QStringLiteral("orderProductNameLabel_4"));
    linkLabel->setCursor(Qt::OpenHandCursor);
    linkLabel->setLineWidth(0);
    linkLabel->setAlignment(Qt::AlignCenter);
    showConfigText(linkLabel, remoteConfig.text6);
    ui->horizontalLayout_20->addWidget(linkLabel);
    connect(linkLabel, &CustomLabel::click, this, &OrderPage::copyDownloadLink);
}

void OrderPage::copyCardKey(const QString &cardKey, bool soldOut)
{
    if (soldOut) {
        ToastWindow::toast(this, QStringLiteral(" 卡密售罄，请联系客服补货。"));
        return;
    }
    toClipboard(cardKey);
    ToastWindow::toast(this, QStringLiteral("复制成功，提示已复制，请激活您的产品吧。"));
}

void OrderPage::saveCardKey(const QString &cardKey, bool soldOut)
{
    if (soldOut) {
        ToastWindow::toast(this, QStringLiteral(" 卡密售罄，请联系客服补货。"));
        return;
    }
    const QString proposed = QDir::homePath() + QLatin1Char('/') + fileNamePart(order.versionItem.name)
        + QStringLiteral("下载地址+卡密账号.txt");
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("保存卡密"), proposed, QStringLiteral("文本文件 (*.txt);;所有文件 (*.*)"));
    if (path.isEmpty())
        return;

    // Written next to the target and renamed over it only when complete, so a failed write
    // leaves whatever file was there before.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qDebug() << "order page: cannot write" << path << file.errorString();
        ToastWindow::toast(this, QStringLiteral("无法打开文件进行写入!"));
        return;
    }
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out.setGenerateByteOrderMark(false);
    out << order.versionItem.name << QStringLiteral("下载链接") << order.versionItem.url << '\n' << cardKey;
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        qDebug() << "order page: writing" << path << "failed:" << file.errorString();
        ToastWindow::toast(this, QStringLiteral("无法打开文件进行写入!"));
        return;
    }
    ToastWindow::toast(this, QStringLiteral("保存成功!"));
}

void OrderPage::copyCustomServiceUrl()
{
    // Only an order the shop sent no card key for offers the customer-service link in this cell.
    if (!order.cardamom.isNull())
        return;
    toClipboard(customServiceUrl);
    ToastWindow::toast(
        this, QStringLiteral("已将客服链接复制，请手动打开浏览器，粘贴链接到浏览器地址栏打开哦！【不是搜索栏哦】"));
}

void OrderPage::copyDownloadLink()
{
    const bool useSecondLink = order.cardamonId == QLatin1String("-2") && !order.versionItem.url2.isEmpty();
    toClipboard(useSecondLink ? order.versionItem.url2 : order.versionItem.url);
    ToastWindow::toast(
        this, QStringLiteral("已将下载链接复制，请手动打开浏览器，粘贴链接到浏览器地址栏打开哦！【不是搜索栏哦】"));
}

void OrderPage::countProductNameClick()
{
    // A hidden reset: the sixth click forgets this product's saved order, so the next start no longer
    // opens on it.
    if (++clickCount <= productNameClicksBeforeClearing)
        return;
    settingsStore().remove(SettingsStore::orderIdKey(order.productId));
    clickCount = 0;
    ToastWindow::toast(this, QStringLiteral("缓存清理完成"));
}
