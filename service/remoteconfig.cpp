#include "remoteconfig.h"

RemoteConfig remoteConfig;

ConfigText &RemoteConfig::text(int k)
{
    ConfigText *entries[] = {&text1, &text2, &text3, &text4, &text5, &text6,
                             &text7, &text8, &text9, &text10, &text11};
    return *entries[qBound(1, k, 11) - 1];
}

const ConfigText &RemoteConfig::text(int k) const
{
    return const_cast<RemoteConfig *>(this)->text(k);
}
