// Arbitrary bytes as the body of a shop answer, taken the way the client takes a real one: parsed
// by QJsonDocument::fromJson, handed to every record reader and logged through the masking log.

#include "answerlog.h"
#include "recordreaders.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_recordreaders: %s\n", what);
    std::abort();
}

// No "cardamom" string at any depth may reach the log other than empty or masked.
bool masksEveryCardKey(const QJsonValue &value)
{
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            if (!masksEveryCardKey(element))
                return false;
        return true;
    }
    if (!value.isObject())
        return true;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("cardamom") && it.value().isString()) {
            const QString text = it.value().toString();
            if (!text.isEmpty() && text != QLatin1String("***"))
                return false;
        }
        if (!masksEveryCardKey(it.value()))
            return false;
    }
    return true;
}

void ignoreMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

// Qt 5.15's parser loses the earlier value of a repeated key when that value is an object or array
// ({"":{"":2},"":2} leaks the inner object): Qt's fault, a few bytes per such answer. Qt is built without
// frame pointers, so a leak's recorded stack ends inside Qt and can be matched only by the library. What our
// own code allocates and loses still shows.
extern "C" const char *__lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The readers log every answer to the debug log and standard output; at thousands of runs a
    // second that is only noise, and libFuzzer reports on standard error.
    qInstallMessageHandler(ignoreMessage);
    if (!std::freopen("/dev/null", "w", stdout))
        fail("cannot silence standard output");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(1) << 20)
        return 0;
    // A deep copy, as the network reply hands over its body.
    const QByteArray body(reinterpret_cast<const char *>(data), int(size));
    const QJsonDocument document = QJsonDocument::fromJson(body);

    const QList<VersionItem> versions = readVersionList(document);
    if (versions.size() != (document.isArray() ? document.array().size() : 0))
        fail("the version list does not have one item per array element");
    readOrder(document);
    readAskOrder(document);
    readProductInfo(document);
    readRemoteConfig(document);

    logAnswer(document);
    const QJsonDocument masked = maskedForLog(document);
    const QJsonValue root = masked.isObject() ? QJsonValue(masked.object())
        : masked.isArray()                    ? QJsonValue(masked.array())
                                              : QJsonValue();
    if (!masksEveryCardKey(root))
        fail("a card key reached the log unmasked");
    return 0;
}
