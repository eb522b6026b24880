#!/usr/bin/python3
"""Reads quaystat's output (standard input) with real parsers and prints what
the tests check, one "key=value" line each.

  readstat.py json        every value of the JSON document, its path as the
                          key: service.state=running, sessions.0.mac=..., ...
  readstat.py prometheus  every sample: name{label="value",...}=value (labels
                          sorted); fails (exit 3) when a family is not named
                          twquay_...
"""
import json
import sys


def flatten(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(f"{prefix}.{k}" if prefix else k, v, out)
    elif isinstance(value, list):
        out.append(f"{prefix}.count={len(value)}")
        for i, v in enumerate(value):
            flatten(f"{prefix}.{i}", v, out)
    else:
        out.append(f"{prefix}={'null' if value is None else value}")


def main():
    text = sys.stdin.read()
    if sys.argv[1] == "json":
        out = []
        flatten("", json.loads(text), out)
        print("\n".join(out))
        return 0
    from prometheus_client.parser import text_string_to_metric_families
    for family in text_string_to_metric_families(text):
        if not family.name.startswith("twquay_"):
            print(f"metric family {family.name} is not named twquay_", file=sys.stderr)
            return 3
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}}={s.value:g}")
    return 0


sys.exit(main())
