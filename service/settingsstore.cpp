#include "settingsstore.h"

const QString SettingsStore::phoneKey = QStringLiteral("current_input_phone");

QString SettingsStore::orderIdKey(const QString &productId)
{
    return QStringLiteral("orderId") + productId;
}

SettingsStore::SettingsStore()
    : settings(QStringLiteral("quillmere"), QStringLiteral("quillmere"))
{
}

QString SettingsStore::value(const QString &key) const
{
    return settings.value(key, QString()).toString();
}

void SettingsStore::setValue(const QString &key, const QString &value)
{
    settings.setValue(key, value);
    // Written at once, so a paid order id survives a crash or a killed process.
    settings.sync();
}

void SettingsStore::remove(const QString &key)
{
    settings.remove(key);
    settings.sync();
}
