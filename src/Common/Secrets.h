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

// Whether any of the values is a secret or a text with URL credentials: what masked()
// would hide.
bool anySecret(const QVariantMap &values);

// A copy of the map fit for logging: secret values replaced by the mask, texts with
// URL credentials masked; other values keep their types.
QVariantMap masked(const QVariantMap &values);

// The same for a two-level object ({"group": {"name": value}}).
QJsonObject masked(const QJsonObject &groups);

// A JSON value from anywhere (an answer, a payload) fit for logging, at any depth: members
// whose name is a secret's, the "value" of {"name": <secret key>, "value": ...} entries (as
// the back office pushes configuration), and URL credentials in texts, masked. With nothing
// to mask, the value itself (and *changed, when asked, false).
QJsonValue masked(const QJsonValue &value, bool *changed = nullptr);

// A received payload as text fit for logging: a JSON object or array masked as above and
// written compact; any other text with the values of quoted secret members
// ("password": "...") and URL credentials masked.
QString maskedPayload(const QByteArray &payload);

}
