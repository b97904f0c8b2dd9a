// Keeps a secret (the stream server password) out of the settings file in
// clear: it is sealed with libsodium's secretbox under a random per-user key
// held in a file of mode 0600 beside the settings.
#ifndef PLAYER_CONFIG_SECRET_BOX_H
#define PLAYER_CONFIG_SECRET_BOX_H

#include <QString>

namespace secret_box {

// Name of the key file inside the settings folder.
extern const char* const kKeyFileName;

// A key file that cannot be used (empty, of the wrong size, not a regular
// file of this user) is renamed to its name plus this suffix (then "2", "3",
// ... when taken) before a fresh key takes its place.
extern const char* const kSetAsideSuffix;

// Marks a sealed value in the settings file; a value without it is a clear
// text written by an older player.
extern const char* const kSealedPrefix;

bool is_sealed(const QString& stored);

// Seals `plain` with the key of `folder`, made on first use; a key file that
// cannot be used is set aside and replaced by a fresh one. An empty text
// stays empty. Returns false and leaves `stored` empty when no key can be
// had: the secret is then not stored at all rather than stored in clear.
bool seal(const QString& plain, const QString& folder, QString* stored);

// Turns a stored value back into the secret. A value without the mark is
// taken as it is. Returns false (and an empty text) when a sealed value
// cannot be opened: wrong, missing or damaged key, damaged text. Never
// replaces the key file.
bool open(const QString& stored, const QString& folder, QString* plain);

}  // namespace secret_box

#endif
