#pragma once
// Hiding of secrets in log lines. Passwords, PINs, keys and the credentials written
// into URLs never reach a log; stored values are left as they are.
#include <QJsonObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace Secrets {

// What a hidden value is shown as.
extern const QString Mask;

// Whether a configuration key ("group/name") holds a secret, judged by its name
// (password, PIN, secret, token, API key).
bool isSecretKey(const QString &key);

// The text with the password of every "scheme://user:password@host" replaced by the
// mask, and the values of secret query parameters ("password=", "token=", ...) too.
QString maskUrls(const QString &text);

// The value as it may be logged under that key: the mask for a non-empty secret,
// otherwise the value's text with the credentials of any URL in it masked.
QString maskedText(const QString &key, const QVariant &value);

// A copy of the map fit for logging: secret values replaced by the mask, texts with
// URL credentials masked; other values keep their types.
QVariantMap masked(const QVariantMap &values);

// The same for a two-level object ({"group": {"name": value}}).
QJsonObject masked(const QJsonObject &groups);

}
