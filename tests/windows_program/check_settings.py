"""Checks the settings file the window program wrote: section "Sonivera95"
with the 18 keys, each once, in the order they are written, with their
default values except those given as KEY=VALUE.

  check_settings.py Sonivera95.ini [KEY=VALUE...]
"""
import sys

DEFAULTS = [
    ("CfgFileName", "sonivera.cfg"), ("PlayRate", "22050"), ("FragmentNumber", "4"), ("Stereo", "1"),
    ("AntiAliasing", "0"), ("Amplification", "45"), ("FastDecay", "1"), ("CtrlPsec", "1000"),
    ("PromptPanning", "0"), ("DefaultInst", ""), ("Voices", "128"), ("FreeInst", "1"),
    ("TrustWinAudioSmpRate", "1"), ("VerbosityLevel", "0"), ("ShowOutputWindow", "0"),
    ("GsDrumPartCheck", "1"), ("ReverbEffect", "545"), ("ReverbDelay", "263"),
]

lines = [line.strip() for line in open(sys.argv[1], encoding="latin-1").read().splitlines() if line.strip()]
if lines[0].lower() != "[sonivera95]":
    sys.exit(f"FAIL: the file starts with {lines[0]!r}")
entries = [tuple(part.strip() for part in line.split("=", 1)) for line in lines[1:]]
expected = dict(DEFAULTS)
for override in sys.argv[2:]:
    key, value = override.split("=", 1)
    expected[key] = value
wanted = [(key, expected[key]) for key, _ in DEFAULTS]
if entries != wanted:
    sys.exit("FAIL: the settings file holds\n  " + "\n  ".join("=".join(e) for e in entries) +
             "\ninstead of\n  " + "\n  ".join("=".join(e) for e in wanted))
print(f"{len(entries)} keys as expected")
