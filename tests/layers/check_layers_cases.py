#!/usr/bin/env python3
"""The layer check against includes that break the order, each on its own copy of the tree.

Usage: check_layers_cases.py CHECK SOURCE_DIR

Each case moves headers back to where they once were or adds includes, runs CHECK on the copy
and wants exactly the findings it names (file:line and the reason); the untouched copy passes.
"""
import os
import shutil
import subprocess
import sys
import tempfile

# name, headers moved (from, to), includes added (file, include, reason), in the tree's paths.
CASES = [
    ('untouched', [], []),
    ('the manual workflow takes the error domain from the API layer',
     [('aimcal/calibration_common/api_error.h', 'aimcal/api/api_error.h')],
     [('aimcal/workflow/manual/manual_calibration.cpp', 'api/api_error.h',
       'runs up a layer, from workflow/manual to api')]),
    ('the events take the camera list from the automatic workflow',
     [('aimcal/calibration_common/calibration_sensors.h',
       'aimcal/workflow/auto/calibration_sensors.h')],
     [('aimcal/backends/events/events.h', 'workflow/auto/calibration_sensors.h',
       'runs up a layer, from backends to workflow/auto')]),
    ('the automatic attempt reaches into the manual workflow',
     [('aimcal/calibration_common/geometry_context.h', 'aimcal/workflow/manual/geometry_context.h'),
      ('aimcal/calibration_common/sensor_model.h', 'aimcal/workflow/manual/sensor_model.h')],
     [('aimcal/workflow/auto/match_evaluation.cpp', 'workflow/manual/geometry_context.h',
       'runs across a layer, from workflow/auto to workflow/manual'),
      ('aimcal/workflow/auto/match_evaluation.cpp', 'workflow/manual/sensor_model.h',
       'runs across a layer, from workflow/auto to workflow/manual'),
      ('aimcal/workflow/auto/match_evaluation.cpp', 'workflow/manual/manual_calibration.h',
       'runs across a layer, from workflow/auto to workflow/manual')]),
    ('one program uses the other',
     [],
     [('viewpick/api/ovcgijson.cpp', 'calibration_common/api_error.h',
       'the programs viewpick and aimcal do not use each other')]),
    ('the product uses the simulated camera',
     [],
     [('aimcal/api/dispatch.cpp', 'world.h', 'the product does not use sim/')]),
    ('a shared folder uses one it may not',
     [],
     [('common/bounded_bus.cpp', 'gimbalgeo.h', 'common/ may not use platform/')]),
]

CHECKED_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hpp', '.cmake', 'CMakeLists.txt')


def copy_tree(source, copy):
    """What the check reads: the layer order, the CMake files and the sources."""
    for top, dirs, files in os.walk(source):
        rel_top = os.path.relpath(top, source)
        dirs[:] = [d for d in dirs if d not in ('.git', 'node_modules') and not (
            rel_top == '.' and d.startswith('build'))]
        for name in files:
            rel = os.path.normpath(os.path.join(rel_top, name))
            if name.endswith(CHECKED_SUFFIXES) or rel == os.path.join('cmake', 'layers'):
                os.makedirs(os.path.join(copy, rel_top), exist_ok=True)
                shutil.copy(os.path.join(source, rel), os.path.join(copy, rel))


def add_include(path, include):
    """Puts #include "INCLUDE" after the first line of PATH, as its line 2."""
    with open(path, encoding='utf-8') as f:
        lines = f.readlines()
    lines.insert(1, f'#include "{include}"\n')
    with open(path, 'w', encoding='utf-8') as f:
        f.writelines(lines)


def resolved(copy, rel, include):
    """The tree path the added include names (the check's own answer must agree)."""
    for base in (os.path.dirname(rel), 'aimcal', 'viewpick', 'sim/world', 'platform/gimbalgeo'):
        path = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(copy, path)):
            return path
    raise AssertionError(f'{include} names no file of the copy')


def run_case(check, source, name, moves, includes):
    with tempfile.TemporaryDirectory() as copy:
        copy_tree(source, copy)
        for old, new in moves:
            os.replace(os.path.join(copy, old), os.path.join(copy, new))
        for rel, include, _ in includes:
            add_include(os.path.join(copy, rel), include)
        expected = []
        # Each later include into the same file pushes the earlier ones down a line.
        for index, (rel, include, reason) in enumerate(includes):
            later_in_same_file = sum(1 for r, _, _ in includes[index + 1:] if r == rel)
            line = 2 + later_in_same_file
            expected.append(f'{rel}:{line}: includes {resolved(copy, rel, include)}: {reason}')
        result = subprocess.run([sys.executable, check, copy], capture_output=True, text=True)
        found = result.stdout.splitlines()
        want_status = 1 if expected else 0
        if sorted(found) != sorted(expected) or result.returncode != want_status:
            print(f'FAIL {name}: status {result.returncode}, wanted {want_status}')
            print('  found:\n    ' + '\n    '.join(found or ['(nothing)']))
            print('  wanted:\n    ' + '\n    '.join(expected or ['(nothing)']))
            if result.stderr:
                print('  stderr: ' + result.stderr.strip())
            return False
        print(f'ok   {name}')
        return True


def main(argv):
    check, source = argv[1], argv[2]
    passed = [run_case(check, source, *case) for case in CASES]
    return 0 if all(passed) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
