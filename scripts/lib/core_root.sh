# Sourced by scripts that run the core service under a scratch root folder
# (scripts/demo.sh, bench/side_by_side.sh).

# ks_reg BUILD KEY ARGS...: writes one registry value under the root that
# KINSHIELD_ROOT names (or the one the caller exported).
ks_reg() {
  local build=$1
  shift
  "$build/tools/ksreg/ksreg" add "$@" /f >/dev/null
}

# ks_test_hook NAME VALUE: sets one of the suite's test hooks, in the file
# "$KINSHIELD_ROOT/etc/kinshield/test-hooks" that only root may write (the
# programs ignore the file otherwise; the registry is never read for them).
ks_test_hook() {
  local file="$KINSHIELD_ROOT/etc/kinshield/test-hooks" name=$1 value=$2
  mkdir -p "$(dirname "$file")"
  touch "$file"
  grep -v "^$name=" "$file" >"$file.new" || true
  printf '%s=%s\n' "$name" "$value" >>"$file.new"
  chmod 644 "$file.new"
  mv -f "$file.new" "$file"
}

# ks_prepare_core_root ROOT BUILD UID: the platform's libraries installed and
# trusted (signed by the build's test signer) and the relay on for UID, under
# ROOT; KINSHIELD_ROOT must already name ROOT.
ks_prepare_core_root() {
  local root=$1 build=$2 uid=$3 lib
  mkdir -p "$root/etc/kinshield/trust" "$root/opt/norvane" "$root/opt/kinshield" "$root/var/lib/Brackwater/app-support"
  cp "$build/test-pki/root.pem" "$root/etc/kinshield/trust/root.pem"
  for lib in platform/nrvfire/engine/library/libnrvfwctl.so platform/qmx/libnrvqmxa.so; do
    cp "$build/$lib" "$build/$lib.sig" "$root/opt/norvane/"
  done
  ks_reg "$build" 'HKLM\Software\Norvane\Granite' /v szInstallDir64 /t REG_SZ /d "$root/opt/norvane"
  ks_reg "$build" 'HKLM\Software\Brackwater\Settings' /v Dir /t REG_SZ /d "$root/opt/kinshield"
  ks_test_hook FirewallInterception 1
  ks_test_hook FirewallFilteredUids "$uid"
}
