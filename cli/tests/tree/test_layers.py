"""Each folder under cli/ is a layer, and a layer includes only itself and the layers below it:
core <- os <- tls <- http <- ws <- cmd. Platform differences live in os/ alone."""
import os
import re

import pytest

CLI = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAYERS = ["core", "os", "tls", "http", "ws", "cmd"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# Conditions that tell the platforms apart, as the compilers and Asio spell them.
PLATFORM_IF = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|WIN32|__linux__|__APPLE__|"
                         r"BOOST_ASIO_HAS_IOCP|BOOST_ASIO_WINDOWS)\b", re.M)


def sources(layer):
    top = os.path.join(CLI, layer)
    for folder, _, files in os.walk(top):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(folder, name)
                with open(path) as f:
                    yield os.path.relpath(path, CLI), f.read()


def test_every_folder_under_cli_is_a_layer_or_the_tests():
    folders = {f for f in os.listdir(CLI) if os.path.isdir(os.path.join(CLI, f))}
    assert folders == set(LAYERS) | {"tests"}


@pytest.mark.parametrize("layer", LAYERS)
def test_a_layer_includes_no_layer_above_it(layer):
    rank = LAYERS.index(layer)
    upward = [(path, include) for path, text in sources(layer)
              for include in INCLUDE.findall(text)
              if include.split("/")[0] in LAYERS and LAYERS.index(include.split("/")[0]) > rank]
    assert upward == []


@pytest.mark.parametrize("layer", [layer for layer in LAYERS if layer != "os"])
def test_platform_conditions_only_in_os(layer):
    found = [(path, m.group(0).strip()) for path, text in sources(layer)
             for m in PLATFORM_IF.finditer(text)]
    assert found == []
