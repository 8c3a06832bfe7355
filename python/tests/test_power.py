"""Power mode over an emulated GPIO line."""
import pytest

import quazel
from quazel import power

LINE = 960


@pytest.mark.parametrize("mode", [1, 0])
def test_power_mode_is_set_and_read_back(emulated, mode):
    power.set(LINE, mode)
    assert emulated.cli("gpio", LINE).split() == [f"gpio{LINE}", "unexported", "out", str(mode)]
    assert power.get(LINE) == mode


def test_power_mode_errors(emulated):
    with pytest.raises(quazel.QzError) as caught:
        power.set(5, 1)  # no such line on the board's GPIO controller
    assert caught.value.code == -1 and caught.value.function == "qz_set_power_mode"
    for args, error in [((LINE, 2), ValueError), ((-1, 0), ValueError), (("960", 1), TypeError)]:
        with pytest.raises(error):
            power.set(*args)
    assert emulated.cli("gpio", LINE).split() == [f"gpio{LINE}", "unexported", "in", "0"]
