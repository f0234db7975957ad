#!/usr/bin/python3
"""List the pads, show a picture on the first free one, print some of its pen samples and,
given a file, capture a signature there as SVG.

    python3 pen_and_picture.py PICTURE [COUNT [SIGNATURE.svg]]
"""

import sys

import kiv


def main() -> int:
    picture = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    signature_file = sys.argv[3] if len(sys.argv) > 3 else None

    for pad in kiv.pads():
        state = "busy" if pad.busy else f"{pad.model} firmware {pad.firmware}"
        print(f"{pad.usb_id} {pad.kind.name} {state}")

    try:
        with kiv.open() as pad:
            pad.show(picture)
            print(f"showing {picture} on {pad.info.model}")
            for number, s in enumerate(pad.pen_samples(timeout=5), start=1):
                print(f"x {s.x} y {s.y} pressure {s.pressure} touching {s.touching}")
                if number == count:
                    break
            if signature_file:
                print("waiting for a signature", flush=True)
                with pad.capture_signature(prompt="Please sign below", timeout=120) as signature:
                    signature.save(signature_file)  # SVG by its suffix, readable by you only
                    print(f"{len(signature.samples)} samples signed, saved to {signature_file}")
    except kiv.Cancelled:
        print("the signer cancelled", file=sys.stderr)
        return 1
    except kiv.KivError as error:  # names the call that failed: "kiv_pad_open: no pad is present"
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
