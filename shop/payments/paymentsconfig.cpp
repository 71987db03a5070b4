#include "paymentsconfig.h"

#include "providerurl.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

namespace shop::payments {

namespace {

    using nlohmann::json;

    // Key files are a few kilobytes; anything much larger is the wrong file.
    constexpr std::uintmax_t mostKeyFileBytes = 64 * 1024;

    class Loader
    {
    public:
        explicit Loader(std::string path)
            : path(std::move(path))
            , folder(std::filesystem::path(this->path).parent_path())
        {
        }

        [[noreturn]] void fail(const std::string &field, const std::string &problem) const
        {
            throw std::runtime_error(path + ": " + (field.empty() ? problem : field + ": " + problem));
        }

        json document() const
        {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                fail({}, std::string("cannot be read: ") + std::strerror(errno));
            std::ostringstream text;
            text << in.rdbuf();
            if (in.bad())
                fail({}, "cannot be read");
            try {
                json parsed = json::parse(text.str());
                if (!parsed.is_object())
                    fail({}, "must hold a JSON object");
                return parsed;
            } catch (const json::exception &error) {
                fail({}, std::string("is not JSON: ") + error.what());
            }
        }

        void onlyKnown(const json &object, const std::string &section, std::initializer_list<const char *> names) const
        {
            // A misspelt optional field would otherwise pass unnoticed, and with it a check the owner asked for.
            for (const auto &[name, value] : object.items()) {
                bool known = false;
                for (const char *candidate : names)
                    known = known || name == candidate;
                if (!known)
                    fail(field(section, name), "unknown field");
            }
        }

        static std::string field(const std::string &section, const std::string &name)
        {
            return section.empty() ? name : section + "." + name;
        }

        std::optional<std::string> optionalText(const json &object, const std::string &section, const char *name) const
        {
            const auto found = object.find(name);
            if (found == object.end())
                return std::nullopt;
            if (!found->is_string())
                fail(field(section, name), "must be a text");
            if (found->get_ref<const std::string &>().empty())
                fail(field(section, name), "must not be empty");
            return found->get<std::string>();
        }

        std::string text(const json &object, const std::string &section, const char *name) const
        {
            auto value = optionalText(object, section, name);
            if (!value)
                fail(field(section, name), "missing");
            return *value;
        }

        // An https address, or http on loopback; without query or fragment, and without a trailing '/'.
        std::string address(const std::string &value, const std::string &fieldName) const
        {
            const auto url = ProviderUrl::parse(value);
            if (!url)
                fail(fieldName, value + " is not an http(s) URL");
            if (!url->acceptable())
                fail(fieldName, value + " must be https (plain http only on a loopback address)");
            if (url->hasQueryOrFragment())
                fail(fieldName, value + " takes no query or fragment");
            std::string trimmed = value;
            while (!trimmed.empty() && trimmed.back() == '/')
                trimmed.pop_back();
            return trimmed;
        }

        std::string fileContents(const std::string &fieldName, const std::string &name, bool secret) const
        {
            std::filesystem::path file(name);
            if (file.is_relative())
                file = folder / file;
            const std::string shown = file.lexically_normal().string();
            struct stat status
            {
            };
            if (::stat(shown.c_str(), &status) != 0)
                fail(fieldName, shown + " cannot be read: " + std::strerror(errno));
            if (!S_ISREG(status.st_mode))
                fail(fieldName, shown + " is not a regular file");
            if (secret && (status.st_mode & 077) != 0)
                fail(fieldName, shown + " can be read by group or others (chmod 600)");
            if (std::uintmax_t(status.st_size) > mostKeyFileBytes)
                fail(fieldName, shown + " is too large for a key file");
            std::ifstream in(shown, std::ios::binary);
            if (!in)
                fail(fieldName, shown + " cannot be read: " + std::strerror(errno));
            std::ostringstream contents;
            contents << in.rdbuf();
            if (in.bad())
                fail(fieldName, shown + " cannot be read");
            return contents.str();
        }

        RsaKey privateKey(const json &object, const std::string &section, const char *name) const
        {
            const std::string fieldName = field(section, name);
            const std::string file = text(object, section, name);
            const std::string contents = fileContents(fieldName, file, true);
            try {
                return RsaKey::fromPrivatePem(contents);
            } catch (const std::runtime_error &error) {
                fail(fieldName, shownPath(file) + " " + error.what());
            }
        }

        RsaKey publicKey(const json &object, const std::string &section, const char *name) const
        {
            const std::string fieldName = field(section, name);
            const std::string file = text(object, section, name);
            const std::string contents = fileContents(fieldName, file, false);
            try {
                return RsaKey::fromPublicPem(contents);
            } catch (const std::runtime_error &error) {
                fail(fieldName, shownPath(file) + " " + error.what());
            }
        }

        std::string apiV3Key(const json &object, const std::string &section, const char *name) const
        {
            const std::string fieldName = field(section, name);
            const std::string file = text(object, section, name);
            std::string key = fileContents(fieldName, file, true);
            // The key is 32 characters as the merchant platform shows it; an editor's final newline is forgiven.
            if (key.size() >= 1 && key.back() == '\n')
                key.pop_back();
            if (key.size() >= 1 && key.back() == '\r')
                key.pop_back();
            if (key.size() != 32)
                fail(fieldName, shownPath(file) + " must hold exactly 32 bytes, not " + std::to_string(key.size()));
            return key;
        }

        std::string shownPath(const std::string &name) const
        {
            std::filesystem::path file(name);
            if (file.is_relative())
                file = folder / file;
            return file.lexically_normal().string();
        }

    private:
        std::string path;
        std::filesystem::path folder;
    };

} // namespace

PaymentsConfig PaymentsConfig::load(const std::string &path)
{
    const Loader loader(path);
    const json document = loader.document();
    loader.onlyKnown(document, {}, { "notifyBase", "alipay", "wechatpay" });

    PaymentsConfig config;
    config.notifyBase = loader.address(loader.text(document, {}, "notifyBase"), "notifyBase");
    if (!document.contains("alipay") && !document.contains("wechatpay"))
        loader.fail("alipay", "missing, and so is wechatpay: at least one provider is needed");

    if (const auto found = document.find("alipay"); found != document.end()) {
        const std::string section = "alipay";
        if (!found->is_object())
            loader.fail(section, "must be a JSON object");
        loader.onlyKnown(*found, section, { "gateway", "appId", "privateKeyFile", "alipayPublicKeyFile", "sellerId" });
        AlipaySettings alipay;
        if (auto gateway = loader.optionalText(*found, section, "gateway"))
            alipay.gateway = *gateway;
        alipay.gateway = loader.address(alipay.gateway, "alipay.gateway");
        alipay.appId = loader.text(*found, section, "appId");
        alipay.sellerId = loader.optionalText(*found, section, "sellerId").value_or(std::string());
        alipay.privateKey = loader.privateKey(*found, section, "privateKeyFile");
        alipay.alipayPublicKey = loader.publicKey(*found, section, "alipayPublicKeyFile");
        alipay.notifyUrl = config.notifyBase + "/notify/alipay";
        config.alipay = std::move(alipay);
    }

    if (const auto found = document.find("wechatpay"); found != document.end()) {
        const std::string section = "wechatpay";
        if (!found->is_object())
            loader.fail(section, "must be a JSON object");
        loader.onlyKnown(*found, section,
            { "gateway", "appId", "mchId", "merchantSerial", "privateKeyFile", "apiV3KeyFile", "platformPublicKeyFile",
                "platformSerial" });
        WechatPaySettings wechatpay;
        if (auto gateway = loader.optionalText(*found, section, "gateway"))
            wechatpay.gateway = *gateway;
        wechatpay.gateway = loader.address(wechatpay.gateway, "wechatpay.gateway");
        wechatpay.appId = loader.text(*found, section, "appId");
        wechatpay.mchId = loader.text(*found, section, "mchId");
        wechatpay.merchantSerial = loader.text(*found, section, "merchantSerial");
        wechatpay.platformSerial = loader.text(*found, section, "platformSerial");
        wechatpay.privateKey = loader.privateKey(*found, section, "privateKeyFile");
        wechatpay.apiV3Key = loader.apiV3Key(*found, section, "apiV3KeyFile");
        wechatpay.platformPublicKey = loader.publicKey(*found, section, "platformPublicKeyFile");
        wechatpay.notifyUrl = config.notifyBase + "/notify/wechatpay";
        config.wechatpay = std::move(wechatpay);
    }
    return config;
}

} // namespace shop::payments
