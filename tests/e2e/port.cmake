# The port layer's management requests (module 0) and card displays, on the
# host's default card. Included from CMakeLists.txt.

ncx_e2e(port_info RC 0 OPTS -q
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; port info a; reg read ncxporta info; rmmod ncxv3"
        EXPECT "drive a: serial NCX0000000001\n"
               "drive a: pci 0000:01:00.0, id 1f5a:0050 sub 1f5a:0050\n"
               "drive a: slices 0x0fff, watermark 0x0fff"
               "        Top Assembly Serial Number        = NCX0000000001\n"
               "        PCI                               = 0000:01:00.0\n"
               "        Working slice mask                = 0x0FFF\n"
               "module ncxv3: unloaded"
        REJECT "error" "BUG")

ncx_e2e(port_beacon_version RC 0 OPTS -q
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; port version; port beacon a on; port beacon a off"
        EXPECT "port management: version 0x73\n"
               "drive a: beacon on \\(register 0x1\\)\ndrive a: beacon off \\(register 0x0\\)\n")

ncx_e2e(port_no_such_drive RC 1
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; port info b"
        EXPECT "error: port info b: -19 ")
ncx_e2e(port_bad_drive RC 1
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; port info y"
        EXPECT "Invalid drive 'y' provided for ncxport mgmt request" "error: port info y: -22 ")

# The boot flag goes to the card's format record (and stays in the host
# image), so the test puts it back.
ncx_e2e(port_configure RC 1 OPTS -q
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; port configure a boot=on; reg read ncxporta info; port configure a boot=off; reg read ncxporta info; port configure a decc=on"
        EXPECT "drive a: configured\n(.*\n)*        Boot Flag                         = 1\n(.*\n)*drive a: configured\n(.*\n)*        Boot Flag                         = 0\n"
               "error: port configure a: -22 ")

ncx_e2e(port_displays RC 0 OPTS -q
        COMMANDS "insmod ncxcommon; insmod ncxv3 mod_list=p; reg read ncxporta0 info; reg read ncxporta ms2slinfo; reg read ncxporta diags"
        EXPECT "        PCIe Calibration \\(48K reads\\)      = 0 ns, 0 cpu cycles\n"
               "Timer state:\n"
               "   Meta Slice 5 Slice_a 10 slice_b 11\n"
               "Temperature of card = [0-9]+ C\n"
               "Dieids of DB0 = [0-9a-f]+   "
        REJECT "error")
