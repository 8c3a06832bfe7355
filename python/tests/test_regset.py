"""Register sets loaded onto, and compared with, emulated chips."""
import pytest

import quazel
from quazel import regset

REGISTERS = [  # (address, value, default, write)
    (0x06, 0x00, 0xFF, "value"),
    (0x02, 0x5A, 0x33, "default"),
    (0x04, 0x77, 0x77, "none"),
    (0x11, 0xA5, 0x00, "value"),
]
# What each register holds after a load: the chosen value, or the chip's 0.
LOADED = {0x06: 0x00, 0x02: 0x33, 0x04: 0x00, 0x11: 0xA5}

# bus, how the chip is attached, the file's device lines, how a register is read
BUSES = {
    "i2c": (("i2c", 1, "0x20"), "<bus_name>/dev/i2c-1</bus_name><device_on_bus address='20'/>",
            ("i2c", 1, "0x20")),
    "spi": (("spi", "/dev/spidev1.0", "header1"),
            "<bus_name>/dev/spidev1.0</bus_name><header length='1'/>",
            ("spi", "/dev/spidev1.0")),
    "spi-fpga": (("spi", "/dev/spidev2.0", "fpga", "0x12"),
                 "<bus_name>/dev/spidev2.0</bus_name><device_on_bus address='12'/>",
                 ("spi", "/dev/spidev2.0", "0x12")),
}


def register_file(tmp_path, device, registers, name="set.xml"):
    rows = "".join(f"<r address='{a:x}' value='{v:x}' default='{d:x}' write='{w}' "
                   f"decription='reg {a:#x}'/>" for a, v, d, w in registers)
    path = tmp_path / name
    path.write_text(f"<device>{device}<reg_set>{rows}</reg_set></device>")
    return path


def chip_register(emulated, read, address):
    verb, *where = read
    return int(emulated.cli(verb, *where, hex(address)), 16)


@pytest.mark.parametrize("bus", sorted(BUSES))
def test_register_set_is_loaded_and_compared(emulated, tmp_path, capfd, bus):
    attach, device, read = BUSES[bus]
    emulated.cli("attach", *attach)
    path = register_file(tmp_path, device, REGISTERS)
    regset.load(path, bus=bus, verbose=True)
    assert {a: chip_register(emulated, read, a) for a in LOADED} == LOADED
    if bus != "spi-fpga":
        assert regset.compare(path, bus=bus)
        changed = register_file(tmp_path, device, [(0x11, 0xA6, 0, "value")], "changed.xml")
        assert not regset.compare(changed, bus=bus)
        regset.print(path, bus=bus)
    out = capfd.readouterr().out
    assert "reg 0x11" in out
    tag = "[qz_i2c]" if bus == "i2c" else "[qz_spi]"
    assert all(line.startswith(tag) for line in out.splitlines())


def test_loader_errors(emulated, tmp_path):
    with pytest.raises(quazel.QzError) as caught:
        regset.load(tmp_path / "missing.xml")
    assert caught.value.code == -1 and caught.value.function == "qz_i2c_load"
    path = register_file(tmp_path, BUSES["i2c"][1], REGISTERS)
    for call, error in [(lambda: regset.compare(path, bus="spi-fpga"), ValueError),
                        (lambda: regset.load(path, bus="can"), ValueError),
                        (lambda: regset.load(path, bus="spi", force=True), ValueError),
                        (lambda: regset.load(42), TypeError)]:
        with pytest.raises(error):
            call()
