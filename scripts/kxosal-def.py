#!/usr/bin/env python3
"""Brings the KxOSAL part of the module's .def up to date. Every ordinal
keeps its member; a member with an MSVC name is exported under it (through
the kxmsvc_ entry point of src/osal/KxMsvcAbi.cpp where the compilers'
conventions differ), its g++ symbol moves to the end for MinGW clients.
Members new to the headers go at the end, MSVC name first. Ordinals that
only g++ has (base-object constructors and destructors, type information,
vtables, std::wstring members) keep their g++ symbol.
    scripts/kxosal-def.py def-file names.tsv abi-source"""
import re, sys

def_path, names_path, abi_path = sys.argv[1:4]
lines = open(def_path).read().splitlines()
head, entries, notes, pending = [], [], {}, []  # entries: [ordinal, name, internal, data]
for line in lines:
    m = re.match(r'^(\S+)(?:\s*=\s*(\S+))?\s+@(\d+)(\s+DATA)?\s*$', line)
    if m and int(m.group(3)) >= 16:
        entries.append([int(m.group(3)), m.group(1), m.group(2), bool(m.group(4))])
        if pending:
            notes[entries[-1][0]] = pending
            pending = []
    elif not entries:
        head.append(line)
    elif line.strip():
        pending.append(line)

msvc_of, data_syms, order = {}, set(), []
for row in open(names_path):
    gcc, msvc, qual = row.rstrip('\n').split('\t')
    if 'destroying_delete_t' in gcc:
        continue  # inline in the header
    order.append(gcc)
    if msvc != '-':
        msvc_of[gcc] = msvc
    if qual and '(' not in qual:
        data_syms.add(gcc)
abi = open(abi_path).read()
thunks = set('kxmsvc' + m for m in re.findall(r'\(\s*(_Z\w+)', abi) + re.findall(r'\bkxmsvc(_Z\w+)\s*\(', abi))
thunks |= set('kxmsvc_' + m for m in re.findall(r'KXMSVC_RESULT_FIRST\((Z\w+)\)', abi))

# Members whose g++ convention differs from MSVC's need an entry point in
# the ABI source: constructors, thiscall members returning a struct or class,
# and class arguments by value.
qual_of = {}
for row in open(names_path):
    gcc, msvc, qual = row.rstrip('\n').split('\t')
    qual_of[gcc] = qual
# Classes are what has a constructor (enums pass as int in both).
classes = {'_FILETIME'} | {'KxOSAL::' + m for g in qual_of for m in re.findall(r'^_ZN6KxOSAL\d+(\w+?)C1E', g)}
classes = {c for c in classes if re.fullmatch(r'(KxOSAL::)?_?\w+', c)}
def needs_thunk(gcc):
    qual = qual_of.get(gcc, '')
    if 'C1E' in gcc:
        return True
    result = qual.split(' (', 1)[0]
    if 'thiscall' in qual and result in classes:
        return True
    params = qual[qual.find('(') + 1:qual.rfind(')')] if '(' in qual else ''
    return any(p.strip() in classes for p in params.split(','))
missing = [g for g in order if g in msvc_of and needs_thunk(g) and 'kxmsvc' + g not in thunks]
if missing:
    sys.exit('kxosal-def: no MSVC entry point in %s for:\n  %s' % (abi_path, '\n  '.join(missing)))

def target(gcc):
    return 'kxmsvc' + gcc if 'kxmsvc' + gcc in thunks else gcc

present = {e[1] for e in entries} | {e[2] for e in entries if e[2]}
moved = []
for e in entries:
    ordinal, name, internal, data = e
    if name.endswith('D0Ev'):  # g++'s deleting destructor became slot 0's member
        e[1] = name[:-4] + '18DeletingDestructorEj'
    elif name.startswith('_Z') and name in msvc_of and msvc_of[name] not in present:
        e[1], e[2] = msvc_of[name], target(name)
        present.add(e[1])
        moved.append(name)
    elif internal and (internal.startswith('_Z') or internal.startswith('kxmsvc_Z')):
        # An entry point that the ABI source no longer has falls back to the g++ symbol.
        e[2] = target(internal[len('kxmsvc'):] if internal.startswith('kxmsvc') else internal)
present = {e[1] for e in entries}
next_ordinal = max(e[0] for e in entries) + 1
def append(name, internal, data):
    global next_ordinal
    entries.append([next_ordinal, name, internal, data])
    present.add(name)
    next_ordinal += 1
for gcc in moved:
    if gcc not in present:
        append(gcc, None, gcc in data_syms)
for gcc in order:
    if gcc in msvc_of and msvc_of[gcc] not in present:
        append(msvc_of[gcc], target(gcc), gcc in data_syms)
    if gcc not in present:
        append(gcc, None, gcc in data_syms)

out = head[:]
for ordinal, name, internal, data in entries:
    out.extend(notes.get(ordinal, []))
    if moved and name == moved[0]:
        out.append('; g++ symbols of the members above, for MinGW clients built with these headers.')
    out.append(name + (' = ' + internal if internal else '') + ' @%d' % ordinal + (' DATA' if data else ''))
open(def_path, 'w').write('\n'.join(out) + '\n')
