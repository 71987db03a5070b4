#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QVBoxLayout;

// A frameless top-level window that downloads one picture from an http or https URL when it is
// built and shows it stretched to its own size. It never keeps the program running by itself.
class ImageViewer : public QWidget
{
    Q_OBJECT

public:
    explicit ImageViewer(const QString &url, QWidget *parent = nullptr);
    ~ImageViewer() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    // The mouse left the viewer.
    void needHide();

private slots:
    void onImageDownloaded(QNetworkReply *reply);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QNetworkAccessManager *manager;
    QLabel *label;
    QVBoxLayout *layout;
    QPointer<QNetworkReply> pending;
};
