#!/usr/bin/env python3
"""Lists the ThreadSanitizer reports of a scripts/tsan-suite run that reach our code.

A report reaches our code when, in the stack of one of its racing accesses (or of a lock in a
lock-order cycle), the first frame that is neither the standard library (the detector's
interceptors included) nor a system header is one of ours (moc's code for our classes included). Reports whose accesses are Qt's own
(an event Qt posted internally and deleted on delivery, say) are counted apart. Reports are
grouped by kind and those first frames of ours.

    summarize.py REPORT_DIR SOURCE_DIR BUILD_DIR      exit status 1 when a report reaches our code
"""
import collections
import glob
import os
import re
import sys

logs, top, build = sys.argv[1:4]
frame = re.compile(r'^\s+#\d+ (.+?) (\S+?)(?::(\d+))?(?::\d+)? \((\S+?)\+0x')
access = re.compile(r'^  (Previous )?(Atomic )?(read|write|Read|Write) ')
lock = re.compile(r'^  (Cycle in lock order|Mutex \S+ acquired)')
std_functions = re.compile(r'^(operator new|operator delete|malloc|calloc|realloc|free|mem\w+|str\w+|'
                           r'pthread_\w+|__interceptor_\w+|__tsan\w*|std::|__gnu_cxx::|__cxa)')


def first_frame(lines):
    for line in lines:
        f = frame.match(line)
        if not f:
            continue
        function, src, lineno, module = f[1], os.path.normpath(f[2]), f[3], f[4]
        if os.path.basename(module).startswith('libQt5'):
            return None
        if std_functions.match(function) or src.startswith('/usr/'):
            continue
        if src.startswith(build + '/') and '_autogen/' in src:
            # moc's glue for one of our classes (queued slot calls come through it)
            return '%s:%s %s' % (os.path.relpath(src, build), lineno, function)
        if src.startswith(top + '/') and not src.startswith(build + '/'):
            return '%s:%s %s' % (os.path.relpath(src, top), lineno, function)
        return None
    return None


groups = collections.Counter()
examples = {}
foreign = 0
for path in sorted(glob.glob(os.path.join(logs, 'report*'))):
    text = open(path, errors='replace').read()
    for block in re.split(r'(?m)^==================$', text):
        m = re.search(r'WARNING: ThreadSanitizer: ([^(\n]+)', block)
        if not m:
            continue
        kind = m.group(1).strip()
        stacks, current = [], None
        for line in block.splitlines():
            if access.match(line) or lock.match(line):
                current = []
                stacks.append(current)
            elif not line.startswith('    '):
                current = None
            elif current is not None:
                current.append(line)
        ours = ' | '.join(x for x in (first_frame(s) for s in stacks) if x)
        if not ours:
            foreign += 1
            continue
        groups[(kind, ours)] += 1
        examples.setdefault((kind, ours), path)

print('\nThreadSanitizer reports reaching our code (kind, count, one log; first frame of ours per access):')
for (kind, ours), n in groups.most_common():
    print('  %s x%d (%s)\n    %s' % (kind, n, os.path.relpath(examples[(kind, ours)], build),
                                    ours.replace(' | ', '\n    ')))
if not groups:
    print('  none')
print('Reports whose accesses are not ours (Qt, libraries): %d' % foreign)
sys.exit(1 if groups else 0)
