#pragma once

#include <QString>

// A configured text with its colour; the components are meant to lie in 0..255.
struct ConfigText
{
    QString text;
    qint32 r = 0;
    qint32 g = 0;
    qint32 b = 0;
};

struct RemoteConfig
{
    bool showKefuBtn = false;
    ConfigText text1;
    ConfigText text2;
    ConfigText text3;
    ConfigText text4;
    ConfigText text5;
    ConfigText text6;
    ConfigText text7;
    ConfigText text8;
    ConfigText text9;
    ConfigText text10;
    ConfigText text11;

    // Entry k, 1..11.
    ConfigText &text(int k);
    const ConfigText &text(int k) const;
};

// Filled once at start-up before any worker exists; read-only afterwards.
extern RemoteConfig remoteConfig;
