#!/usr/bin/env python3
"""Prints one line per exported KxOSAL declaration: the g++ (i686 mingw)
symbol, the MSVC x86 decorated name ('-' when MSVC clients do not see it)
and the declared type. Both names come from clang reading the public
headers once per binary interface.
    scripts/kxosal-names.py include-dir"""
import json, subprocess, sys
inc = sys.argv[1]
# g++'s own C++ library headers, so that std::wstring is mangled as g++ does.
def gxx_includes():
    probe = subprocess.run(['i686-w64-mingw32-g++-win32', '-xc++', '-E', '-v', '-'], input=b'',
                           capture_output=True, check=True).stderr.decode()
    dirs = probe.split('#include <...> search starts here:')[1].split('End of search list.')[0].split()
    return [arg for d in dirs if '/c++' in d for arg in ('-isystem', d)]
GXX = gxx_includes()
def dump(target, extra, std):
    out = subprocess.run(['clang', '--target=' + target, '-std=' + std, '-fsyntax-only', '-Xclang', '-ast-dump=json',
                          '-I', inc, *extra, '-x', 'c++', '-'], input=b'#include "KxOSAL/KxOSAL.h"\n',
                         capture_output=True, check=True).stdout
    return json.loads(out)
def overrides(node):
    return any(c.get('kind') == 'OverrideAttr' for c in node.get('inner', []))
KINDS = {'FunctionDecl', 'CXXMethodDecl', 'CXXConstructorDecl', 'CXXDestructorDecl', 'CXXConversionDecl', 'VarDecl'}
def walk(node, scope, res):
    kind = node.get('kind')
    name = node.get('name', '')
    if kind in ('NamespaceDecl', 'CXXRecordDecl') and name:
        scope = scope + [name]
    skip = node.get('isImplicit') or node.get('explicitlyDeleted') or node.get('pure')
    if kind in KINDS and not skip and scope[:1] == ['KxOSAL'] and 'mangledName' in node:
        key = ('::'.join(scope), name, None if kind == 'CXXDestructorDecl' else node.get('type', {}).get('qualType'))
        mangled = node['mangledName']
        if mangled.startswith('__Z'):
            mangled = mangled[1:]  # the i686 C prefix
        elif kind == 'CXXDestructorDecl':
            # clang names the complete-object destructor; clients call ??1.
            mangled = '??1%s@%s@@%s@XZ' % (scope[-1], '@'.join(reversed(scope[:-1])),
                                          'UAE' if node.get('virtual') or overrides(node) else 'QAE')
        res.setdefault(key, mangled)
    for child in node.get('inner', []):
        if kind == 'FunctionDecl' or kind == 'CXXMethodDecl':
            break
        walk(child, scope, res)
    return res
msvc = walk(dump('i686-pc-windows-msvc', [], 'c++17'), [], {})
gnu = walk(dump('i686-w64-mingw32', GXX, 'c++20'), [], {})
for key, g in sorted(gnu.items(), key=lambda kv: kv[1]):
    print(g, msvc.get(key, '-'), key[2] or '', sep='\t')
