#!/bin/sh
# What bench/delayed_link.py needs beyond the build: Debian's vde2 (vde_switch, wirefilter) and
# nftables. Not CI's: only this benchmark uses them. Run as root.
set -e
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq vde2 nftables iproute2
