#pragma once

#include <QSettings>
#include <QString>

// The per-user store of the last phone number and, per product, the last paid order id.
// Every module keeps its own instance; all of them address the same store.
class SettingsStore
{
public:
    static const QString phoneKey; // "current_input_phone"
    static QString orderIdKey(const QString &productId); // "orderId" + product id

    SettingsStore();

    QString value(const QString &key) const; // empty when absent
    void setValue(const QString &key, const QString &value);
    void remove(const QString &key);

private:
    mutable QSettings settings;
};
