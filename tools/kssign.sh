#!/bin/sh
# Signs and checks files the way the suite's programs check them.
#
# Every library the suite loads from the security platform, and every update
# package, carries a detached CMS (PKCS#7) signature in DER form beside it,
# named "<file>.sig". The signer's certificate must allow code signing (its
# extended key usage, when present, includes codeSigning) and chain to one of
# the roots in the installed trust file "/etc/kinshield/trust/root.pem".
# The digest is SHA-256; the file is signed as binary, byte for byte.
#
#   kssign.sh sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] FILE...
#       Writes FILE.sig for each FILE. CHAIN holds intermediate certificates
#       that go into the signature so that the chain can be built.
#   kssign.sh verify --roots ROOTS.pem FILE...
#       Checks FILE against FILE.sig (also the code-signing usage).
#   kssign.sh make-test-pki DIR
#       Makes throwaway keys and certificates for tests in DIR (kept in the
#       build tree, never shipped):
#         root.pem/.key            test root
#         signer.pem/.key          code-signing certificate under the root
#         other-root.pem/.key      a second, untrusted root
#         other-signer.pem/.key    code-signing certificate under other-root
#         expired-signer.pem/.key  code-signing certificate under the root,
#                                  valid only in 2020
#         email-signer.pem/.key    certificate under the root for e-mail only
#         intermediate.pem/.key    CA certificate under the root
#         chained-signer.pem/.key  code-signing certificate under intermediate
#   kssign.sh make-signer DIR NAME
#       Makes a root (root.pem/.key, "NAME Root") and a code-signing
#       certificate NAME under it (signer.pem/.key) in DIR: the signer of
#       the packages a build makes when no release signer is given.
set -eu

OPENSSL=${OPENSSL:-openssl}

die() {
  echo "kssign: $*" >&2
  exit 2
}

sign() {
  key="" cert="" chain=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --key) key=$2; shift 2 ;;
      --cert) cert=$2; shift 2 ;;
      --chain) chain=$2; shift 2 ;;
      --) shift; break ;;
      -*) die "unknown option $1" ;;
      *) break ;;
    esac
  done
  [ -n "$key" ] && [ -n "$cert" ] || die "sign needs --key and --cert"
  [ $# -gt 0 ] || die "sign needs a file"
  for file in "$@"; do
    # Written beside and renamed, so that a reader never sees half a signature.
    tmp="$file.sig.tmp.$$"
    if [ -n "$chain" ]; then
      "$OPENSSL" cms -sign -binary -md sha256 -nosmimecap -outform DER \
        -signer "$cert" -inkey "$key" -certfile "$chain" -in "$file" -out "$tmp"
    else
      "$OPENSSL" cms -sign -binary -md sha256 -nosmimecap -outform DER \
        -signer "$cert" -inkey "$key" -in "$file" -out "$tmp"
    fi
    mv -f "$tmp" "$file.sig"
  done
}

verify() {
  roots=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --roots) roots=$2; shift 2 ;;
      -*) die "unknown option $1" ;;
      *) break ;;
    esac
  done
  [ -n "$roots" ] || die "verify needs --roots"
  for file in "$@"; do
    # "-purpose any" because the S/MIME default would ask for e-mail usage;
    # the code-signing usage is checked below.
    "$OPENSSL" cms -verify -binary -inform DER -in "$file.sig" -content "$file" \
      -CAfile "$roots" -purpose any -out /dev/null -certsout "$file.signer.tmp.$$"
    usage=$("$OPENSSL" x509 -in "$file.signer.tmp.$$" -noout -ext extendedKeyUsage 2>/dev/null || true)
    rm -f "$file.signer.tmp.$$"
    if [ -n "$usage" ] && ! printf '%s' "$usage" | grep -q "Code Signing"; then
      die "$file: the signer may not sign code"
    fi
    echo "$file: signature good"
  done
}

# The certificate profiles, written into the scratch folder $work.
write_profiles() {
  cat >"$work/ext.cnf" <<'EOF'
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[codesign]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[email]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
}

newkey() { "$OPENSSL" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
selfsigned() {
  newkey "$1"
  "$OPENSSL" req -new -x509 -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -config "$work/ext.cnf" -extensions root -sha256
}
issue() {  # name CN issuer section
  newkey "$1"
  "$OPENSSL" req -new -key "$1.key" -out "$work/$1.csr" -subj "/CN=$2"
  "$OPENSSL" x509 -req -in "$work/$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')" \
    -days 3650 -sha256 -extfile "$work/ext.cnf" -extensions "$4" -out "$1.pem" 2>/dev/null
}

# Enters DIR (made when missing) with a scratch folder $work in it that goes
# when the script ends.
enter_key_folder() {
  mkdir -p "$1"
  cd "$1"
  work=$(mktemp -d "./pki-work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  write_profiles
}

# A signer of a build's own for the packages it makes: root.pem/.key and
# the code-signing signer.pem/.key named NAME under it.
make_signer() {
  [ $# -eq 2 ] || die "make-signer needs a folder and a name"
  enter_key_folder "$1"
  selfsigned root "$2 Root"
  issue signer "$2" root codesign
  chmod 600 ./*.key
}

make_test_pki() {
  [ $# -eq 1 ] || die "make-test-pki needs a folder"
  enter_key_folder "$1"

  selfsigned root "Kinshield Test Root"
  selfsigned other-root "Kinshield Other Test Root"
  issue signer "Kinshield Test Code Signing" root codesign
  issue other-signer "Kinshield Other Code Signing" other-root codesign
  issue email-signer "Kinshield Test Mail" root email
  issue intermediate "Kinshield Test Intermediate" root intermediate
  issue chained-signer "Kinshield Test Chained Code Signing" intermediate codesign

  # A certificate whose validity lies in the past needs "openssl ca", the one
  # command of this OpenSSL that takes a start date.
  newkey expired-signer
  "$OPENSSL" req -new -key expired-signer.key -out "$work/expired.csr" -subj "/CN=Kinshield Expired Code Signing"
  mkdir -p "$work/ca/new"
  : >"$work/ca/index.txt"
  echo 01 >"$work/ca/serial"
  cat >"$work/ca.cnf" <<EOF
[ca]
default_ca = test_ca
[test_ca]
dir = $work/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[codesign]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
EOF
  "$OPENSSL" ca -batch -config "$work/ca.cnf" -cert root.pem -keyfile root.key \
    -in "$work/expired.csr" -out expired-signer.pem -notext \
    -startdate 20200101000000Z -enddate 20201231000000Z -extensions codesign 2>/dev/null
  chmod 600 ./*.key
}

[ $# -gt 0 ] || die "usage: kssign.sh sign|verify|make-test-pki|make-signer ..."
command=$1
shift
case "$command" in
  sign) sign "$@" ;;
  verify) verify "$@" ;;
  make-test-pki) make_test_pki "$@" ;;
  make-signer) make_signer "$@" ;;
  *) die "unknown command $command" ;;
esac
