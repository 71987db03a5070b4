#include "answerlog.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace {

QJsonValue masked(const QJsonValue &value);

QJsonObject maskedObject(QJsonObject object)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("cardamom")) {
            if (it.value().isString() && !it.value().toString().isEmpty())
                it.value() = QStringLiteral("***");
        } else if (it.value().isObject() || it.value().isArray()) {
            it.value() = masked(it.value());
        }
    }
    return object;
}

QJsonValue masked(const QJsonValue &value)
{
    if (value.isObject())
        return maskedObject(value.toObject());
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = masked(*it);
        return array;
    }
    return value;
}

} // namespace

QJsonDocument maskedForLog(const QJsonDocument &document)
{
    if (document.isObject())
        return QJsonDocument(maskedObject(document.object()));
    if (document.isArray())
        return QJsonDocument(masked(document.array()).toArray());
    return document;
}

void logAnswer(const QJsonDocument &document)
{
    const QByteArray text = maskedForLog(document).toJson(QJsonDocument::Indented);
    qDebug().noquote() << QString::fromUtf8(text);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
