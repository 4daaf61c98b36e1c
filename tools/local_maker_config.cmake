# Writes OUT: the app.json at SOURCE with "site" set to SITE and "update_key" to the public key
# in the minisign public key file KEY (its second line).
file(READ "${SOURCE}" json)
file(STRINGS "${KEY}" lines)
list(GET lines 1 key)
string(JSON json SET "${json}" site "\"${SITE}\"")
string(JSON json SET "${json}" update_key "\"${key}\"")
file(WRITE "${OUT}" "${json}\n")
