#pragma once

#include "askorder.h"
#include "order.h"
#include "productinfo.h"
#include "remoteconfig.h"
#include "versionitem.h"

#include <QJsonDocument>
#include <QList>

// Readers of the shop's answer documents. Missing or mistyped values never fail: they read as
// the null text, 0 or false.
QList<VersionItem> readVersionList(const QJsonDocument &document);
Order readOrder(const QJsonDocument &document);
AskOrder readAskOrder(const QJsonDocument &document);
ProductInfo readProductInfo(const QJsonDocument &document);
RemoteConfig readRemoteConfig(const QJsonDocument &document);

// Registers the record types that travel through queued connections by name.
void registerRecordTypes();
