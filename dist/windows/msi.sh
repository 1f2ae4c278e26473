#!/usr/bin/env bash
# Makes mw's Windows Installer package from mw.wxs beside this file, with msitools (wixl,
# msibuild, msiinfo). Usage: dist/windows/msi.sh MW_EXE LICENSE_TXT VERSION OUT.msi, VERSION
# numeric, major.minor.build (scripts/windows.sh package says where the build number comes from).
set -euo pipefail
if [ $# -ne 4 ] || [[ ! $3 =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "usage: dist/windows/msi.sh MW_EXE LICENSE_TXT MAJOR.MINOR.BUILD OUT.msi" >&2
  exit 2
fi
exe=$1 license=$2 version=$3 out=$4
# Made beside OUT, and put in its place once whole.
msi=$out.part
trap 'rm -f "$msi"' EXIT

# (This wixl finds a source file only by a path relative to the current folder.)
wixl -a x64 -D Version="$version" -D Exe="$(realpath --relative-to=. "$exe")" \
  -D License="$(realpath --relative-to=. "$license")" -o "$msi" "$(dirname "$0")/mw.wxs"

# What Debian 12's wixl (0.101) cannot say in mw.wxs and later ones can (an Environment element,
# MajorUpgrade's AllowSameVersionUpgrades): the rows those would write, added with msibuild.
query() { msibuild "$msi" -q "$1"; }
property() {
  msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' -v p="$1" '$1 == p { print $2 }'
}
# mw.exe's folder at the end of the system's PATH: "=" sets it on install, "-" takes it out on
# uninstall, "*" is the system's variable, "[~];" keeps what is there, in front. Its component
# is mw.exe's, so the folder is on PATH exactly while the program is installed. The actions at
# the places WiX gives them.
query "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL,
  \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE,
  \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
query "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`)
  VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', 'mw.exe')"
query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
  VALUES ('RemoveEnvironmentStrings', 3300)"
query "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`)
  VALUES ('WriteEnvironmentStrings', 5200)"
# A package of the same version replaces the installed one too (another build of the same
# commit), instead of standing beside it as a second installed program: one more row for
# FindRelatedProducts, this version at both ends, both included (256 + 512), features carried
# over (1).
query "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`,
  \`ActionProperty\`) VALUES ('$(property UpgradeCode)', '$version', '$version', 769,
  'WIX_SAME_VERSION_UPGRADE_DETECTED')"
query "UPDATE \`Property\` SET \`Value\` =
  '$(property SecureCustomProperties);WIX_SAME_VERSION_UPGRADE_DETECTED'
  WHERE \`Property\` = 'SecureCustomProperties'"
mv "$msi" "$out"
