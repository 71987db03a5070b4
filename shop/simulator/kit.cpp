#include "kit.h"

#include "crypto.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace paysim {

namespace {

    const char *const paymentsFile = "payments.json";
    const char *const alipayAppPrivateFile = "alipay-app-private.pem";
    const char *const alipayPublicFile = "alipay-public.pem";
    const char *const merchantPrivateFile = "wechatpay-merchant-private.pem";
    const char *const apiV3KeyFile = "wechatpay-apiv3.key";
    const char *const platformPublicFile = "wechatpay-platform-public.pem";
    // The providers' private halves: never named in payments.json, the shop has no business with them.
    const char *const alipayPrivateFile = "provider/alipay-private.pem";
    const char *const platformPrivateFile = "provider/wechatpay-platform-private.pem";

    const char *const defaultNotifyBase = "http://127.0.0.1:8848";

    void makeFolder(const std::string &path)
    {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the folder " + path + ": " + std::strerror(errno));
        struct stat info
        {
        };
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw std::runtime_error(path + " is not a folder");
    }

    bool exists(const std::string &path)
    {
        struct stat info
        {
        };
        return ::lstat(path.c_str(), &info) == 0;
    }

    // Written whole or not at all, readable by the owner only: most of these files are secrets.
    void writeSecret(const std::string &path, const std::string &bytes)
    {
        const std::string temporary = path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        bool ok = ::fchmod(fd, 0600) == 0;
        for (std::size_t written = 0; ok && written < bytes.size();) {
            const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            ok = count > 0;
            written += ok ? std::size_t(count) : 0;
        }
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
    }

    std::string readAll(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + path);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    RsaKey privateKey(const std::string &folder, const std::string &name)
    {
        const std::string path = folder + "/" + name;
        if (exists(path))
            return RsaKey::readPrivate(path);
        RsaKey made = RsaKey::generate(2048);
        writeSecret(path, made.privatePem());
        return made;
    }

    std::string hexSerial() { return crypto::randomText(40, "0123456789ABCDEF"); }

    // A text field of payments.json written before, or fallback.
    std::string previous(
        const nlohmann::json &payments, const char *section, const char *name, const std::string &fallback)
    {
        const nlohmann::json *place = &payments;
        if (section) {
            if (!payments.contains(section) || !payments[section].is_object())
                return fallback;
            place = &payments[section];
        }
        if (!place->contains(name) || !(*place)[name].is_string() || (*place)[name].get<std::string>().empty())
            return fallback;
        return (*place)[name].get<std::string>();
    }

} // namespace

Kit Kit::open(const std::string &folder)
{
    makeFolder(folder);
    makeFolder(folder + "/provider");

    Kit kit;
    kit.folder = folder;

    // Ids come from the payments.json written before, if there is one that parses: the shop may
    // have been set up with them.
    nlohmann::json payments = nlohmann::json::object();
    if (exists(folder + "/" + paymentsFile)) {
        payments = nlohmann::json::parse(readAll(folder + "/" + paymentsFile), nullptr, false);
        if (!payments.is_object())
            payments = nlohmann::json::object();
    }
    kit.notifyBase = previous(payments, nullptr, "notifyBase", defaultNotifyBase);
    kit.alipayAppId = previous(payments, "alipay", "appId", "2021000000000001");
    kit.alipaySellerId = previous(payments, "alipay", "sellerId", "2088000000000001");
    kit.wechatAppId = previous(payments, "wechatpay", "appId", "wx0000000000000001");
    kit.wechatMchId = previous(payments, "wechatpay", "mchId", "1900000001");
    kit.merchantSerial = previous(payments, "wechatpay", "merchantSerial", hexSerial());
    kit.platformSerial = previous(payments, "wechatpay", "platformSerial", "PUB_KEY_ID_" + crypto::randomDigits(32));

    kit.alipayAppKey = privateKey(folder, alipayAppPrivateFile);
    kit.alipayKey = privateKey(folder, alipayPrivateFile);
    kit.merchantKey = privateKey(folder, merchantPrivateFile);
    kit.platformKey = privateKey(folder, platformPrivateFile);

    const std::string keyPath = folder + "/" + apiV3KeyFile;
    if (exists(keyPath)) {
        kit.apiV3Key = readAll(keyPath);
        if (kit.apiV3Key.size() != 32)
            throw std::runtime_error(
                keyPath + " must hold exactly 32 bytes, not " + std::to_string(kit.apiV3Key.size()));
    } else {
        kit.apiV3Key = crypto::randomAlphanumeric(32);
        writeSecret(keyPath, kit.apiV3Key);
    }

    // The public halves the shop checks answers with always follow the private keys kept here.
    writeSecret(folder + "/" + alipayPublicFile, kit.alipayKey.publicPem());
    writeSecret(folder + "/" + platformPublicFile, kit.platformKey.publicPem());
    return kit;
}

void Kit::writePayments(const std::string &gatewayBase, const std::string &newNotifyBase)
{
    if (!newNotifyBase.empty())
        notifyBase = newNotifyBase;
    nlohmann::ordered_json payments;
    payments["notifyBase"] = notifyBase;
    payments["alipay"] = {
        { "gateway", gatewayBase + "/gateway.do" },
        { "appId", alipayAppId },
        { "privateKeyFile", alipayAppPrivateFile },
        { "alipayPublicKeyFile", alipayPublicFile },
        { "sellerId", alipaySellerId },
    };
    payments["wechatpay"] = {
        { "gateway", gatewayBase },
        { "appId", wechatAppId },
        { "mchId", wechatMchId },
        { "merchantSerial", merchantSerial },
        { "privateKeyFile", merchantPrivateFile },
        { "apiV3KeyFile", apiV3KeyFile },
        { "platformPublicKeyFile", platformPublicFile },
        { "platformSerial", platformSerial },
    };
    writeSecret(folder + "/" + paymentsFile, payments.dump(4) + "\n");
}

} // namespace paysim
