#!/bin/bash
# Builds the test PKI in the current directory: CAs, their hashed CA
# directories with signing policy files and CRLs, server and client
# certificates, legacy and RFC 3820 proxies. Keys are P-256 to keep this fast.
set -euo pipefail

O="/C=XX/O=Tarn Test"
PASSWORD="Tarn-s3cret"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

# ca NAME SUBJECT
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "$2" -days 3650 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
  mkdir -p "$1.db"
  : > "$1.db/index.txt"
  echo 1000 > "$1.db/crlnumber"
  cat > "$1.cnf" <<CNF
[ ca ]
default_ca = this
[ this ]
database = $PWD/$1.db/index.txt
crlnumber = $PWD/$1.db/crlnumber
default_md = sha256
default_crl_days = 3650
CNF
}

# cert NAME SUBJECT SIGNER_CERT SIGNER_KEY EXTENSIONS [KEY]
cert() {
  local name=$1 subject=$2 signer=$3 signerKey=$4 ext=$5 keyName=${6:-$1}
  [ -e "$keyName.key" ] || key "$keyName"
  printf '%b\n' "$ext" > "$name.ext"
  openssl req -new -key "$keyName.key" -subj "$subject" -out "$name.csr"
  openssl x509 -req -in "$name.csr" -CA "$signer" -CAkey "$signerKey" -set_serial "0x$(openssl rand -hex 16)" \
    -days 3650 -sha256 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
}

SERVER_EXT="basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
OWNER_EXT="basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nsubjectAltName=DNS:localhost,IP:127.0.0.1"
PROXY_EXT="keyUsage=critical,digitalSignature,keyEncipherment"

ca ca1 "$O/CN=Tarn Test CA"
ca ca2 "$O/CN=Tarn Unlisted CA"
ca ca3 "$O/CN=Tarn Retired CA"
# A CA that no CA directory holds.
ca ca4 "$O/CN=Tarn Outside CA"

cert server "$O/CN=localhost" ca1.pem ca1.key "$SERVER_EXT"
cert revoked "$O/CN=revoked" ca1.pem ca1.key "$SERVER_EXT"
cert elsewhere "/C=XX/O=Elsewhere/CN=localhost" ca1.pem ca1.key "$SERVER_EXT"
cert otherhost "$O/CN=other.example.org" ca1.pem ca1.key "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example.org"
cert gridhost "$O/CN=host\/localhost" ca1.pem ca1.key "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment"
cert unlisted "$O/CN=localhost" ca2.pem ca2.key "$SERVER_EXT"
cert retired "$O/CN=localhost" ca3.pem ca3.key "$SERVER_EXT"
cert outsider "$O/CN=Outsider" ca4.pem ca4.key "$SERVER_EXT"

# A legacy proxy as the server's certificate, its owner, a stranger.
cert owner "$O/CN=Server Owner" ca1.pem ca1.key "$OWNER_EXT"
cert stranger "$O/CN=Stranger" ca1.pem ca1.key "$OWNER_EXT"
cert proxy "$O/CN=Server Owner/CN=proxy" owner.pem owner.key "$PROXY_EXT"
cert strangerproxy "$O/CN=Server Owner/CN=proxy" stranger.pem stranger.key "$PROXY_EXT" proxy
cert ownersigned "$O/CN=Server Owner/CN=not a proxy" owner.pem owner.key "$PROXY_EXT" proxy
# A proxy given CA rights, placed below the server's own certificate.
cert proxyca "$O/CN=Server Owner/CN=proxy" owner.pem owner.key \
  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature" proxy
cert deep "$O/CN=localhost deep" proxyca.pem proxy.key "$SERVER_EXT"
cat proxyca.pem owner.pem > deepchain.pem

# An intermediate CA that may sign end entities only (path length 0): the
# owner of a proxy below it is not one more CA.
cert ica "$O/CN=Tarn Intermediate CA" ca1.pem ca1.key \
  "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign"
cert icaowner "$O/CN=Intermediate Owner" ica.pem ica.key "$OWNER_EXT"
cert icaproxy "$O/CN=Intermediate Owner/CN=proxy" icaowner.pem icaowner.key "$PROXY_EXT"
cat icaowner.pem ica.pem > icachain.pem
# A CA of its own below that intermediate CA: the owner's chain is then one
# CA too long, and a proxy at its end does not change that.
cert subca "$O/CN=Tarn Sub CA" ica.pem ica.key \
  "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign"
cert subowner "$O/CN=Sub Owner" subca.pem subca.key "$OWNER_EXT"
cert subproxy "$O/CN=Sub Owner/CN=proxy" subowner.pem subowner.key "$PROXY_EXT"
cat subowner.pem subca.pem > subchain.pem

# The client: certificate and key (plain and encrypted), legacy proxy file.
cert client "$O/CN=Tarn Client" ca1.pem ca1.key "$SERVER_EXT"
openssl pkey -in client.key -out client-enc.key -aes256 -passout "pass:$PASSWORD"
key otherkey
cert clientproxy-cert "$O/CN=Tarn Client/CN=proxy" client.pem client.key "$PROXY_EXT" clientproxy
cat clientproxy-cert.pem clientproxy.key client.pem > clientproxy.pem
cat clientproxy-cert.pem clientproxy.key > clientproxy-nochain.pem
cat clientproxy.pem server.pem > clientproxy-extra.pem

# RFC 3820 proxies, as today's proxy tools make them: the owner's subject
# and one numeric common name, a proxyCertInfo extension, signed by the
# owner. Each file holds the proxy, its key and the owner, as the client
# library reads them. rfcrenewed is the client's next proxy (another key
# and number, another policy language).
RFC_EXT="keyUsage=critical,digitalSignature,keyEncipherment\nproxyCertInfo=critical,language:id-ppl-inheritAll"
# rfcproxy NAME SUBJECT OWNER EXTENSIONS: NAME.pem (the file) and NAME-cert.pem
rfcproxy() {
  cert "$1-cert" "$2" "$3.pem" "$3.key" "$4" "$1"
  cat "$1-cert.pem" "$1.key" "$3.pem" > "$1.pem"
}
rfcproxy rfcproxy "$O/CN=Tarn Client/CN=1734120001" client "$RFC_EXT"
rfcproxy rfcrenewed "$O/CN=Tarn Client/CN=1734206402" client \
  "keyUsage=critical,digitalSignature,keyEncipherment\nproxyCertInfo=critical,language:id-ppl-independent"
rfcproxy rfcrevoked "$O/CN=revoked/CN=1734120003" revoked "$RFC_EXT"
# An owner the signing policy of ca1 does not allow.
rfcproxy rfcelsewhere "/C=XX/O=Elsewhere/CN=localhost/CN=1734120004" elsewhere "$RFC_EXT"
# Proxies of proxies, as chain files (proxy, its issuer, the owner): below
# a proxy without a path length constraint, and below one that may not be
# delegated further (pathlen 0).
rfcproxy rfcfree "$O/CN=Tarn Client/CN=1734120005" client "$RFC_EXT"
cert rfcfreedeep "$O/CN=Tarn Client/CN=1734120005/CN=1734120006" rfcfree-cert.pem rfcfree.key "$RFC_EXT"
cat rfcfreedeep.pem rfcfree-cert.pem client.pem > rfcfreedeep-chain.pem
rfcproxy rfclimited "$O/CN=Tarn Client/CN=1734120007" client "$RFC_EXT,pathlen:0"
cert rfctoodeep "$O/CN=Tarn Client/CN=1734120007/CN=1734120008" rfclimited-cert.pem rfclimited.key "$RFC_EXT"
cat rfctoodeep.pem rfclimited-cert.pem client.pem > rfctoodeep-chain.pem

chmod 600 ./*.key clientproxy*.pem rfc*.pem

# CRLs of ca1: one with "revoked" on it, one expired, one not yet valid.
openssl ca -config ca1.cnf -keyfile ca1.key -cert ca1.pem -revoke revoked.pem 2>/dev/null
openssl ca -config ca1.cnf -keyfile ca1.key -cert ca1.pem -gencrl -out ca1-crl.pem 2>/dev/null
openssl ca -config ca1.cnf -keyfile ca1.key -cert ca1.pem -gencrl -out ca1-crl-expired.pem \
  -crl_lastupdate 20200101000000Z -crl_nextupdate 20210101000000Z 2>/dev/null
openssl ca -config ca1.cnf -keyfile ca1.key -cert ca1.pem -gencrl -out ca1-crl-future.pem \
  -crl_lastupdate 20990101000000Z -crl_nextupdate 21000101000000Z 2>/dev/null

# A CRL that names ca1 as its issuer but is signed with another key.
openssl req -x509 -new -key ca2.key -out impostor.pem -subj "$O/CN=Tarn Test CA" -days 3650 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl ca -config ca1.cnf -keyfile ca2.key -cert impostor.pem -gencrl -out ca1-crl-forged.pem 2>/dev/null

policy() {  # policy CA_CERT RIGHTS
  local issuer
  issuer=$(openssl x509 -in "$1" -noout -subject -nameopt compat | sed 's/^subject=//')
  cat <<POLICY
# Signing policy of $issuer
 access_id_CA      X509         '$issuer'

 pos_rights        grid        $2

 cond_subjects     grid       '"/C=XX/O=Nobody/*"  "$O/*"'
POLICY
}

# cadir NAME CRL...: ca1 (with its policy), ca2 (none), ca3 (policy
# without the right to sign), ica (with its policy) and the given CRLs.
cadir() {
  local dir=$1; shift
  mkdir -p "$dir"
  cp ca1.pem ca2.pem ca3.pem ica.pem "$dir/"
  for crl in "$@"; do cp "$crl" "$dir/"; done
  openssl rehash "$dir"
  policy ca1.pem CA:sign > "$dir/$(openssl x509 -in ca1.pem -noout -hash).signing_policy"
  policy ca3.pem CA:revoke > "$dir/$(openssl x509 -in ca3.pem -noout -hash).signing_policy"
  policy ica.pem CA:sign > "$dir/$(openssl x509 -in ica.pem -noout -hash).signing_policy"
}
cadir cadir ca1-crl.pem
cadir cadir-nocrl
cadir cadir-expired ca1-crl-expired.pem
cadir cadir-future ca1-crl-future.pem
cadir cadir-forged ca1-crl-forged.pem

# For s_server's check of the client's certificate.
cat ca1.pem > clientcas.pem
rm -f ./*.csr ./*.ext
touch complete
