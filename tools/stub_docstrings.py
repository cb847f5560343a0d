"""Writes the runtime's docstrings into the type stubs, so that an editor's hover shows
what help() shows.

The C++ sources hold the one copy of every docstring; the stubs repeat them. Run this
after changing a docstring there (with the changed module built), and commit the
rewritten stubs:

    PYTHONPATH=build:. python3 tools/stub_docstrings.py          # rewrite the stubs
    PYTHONPATH=build:. python3 tools/stub_docstrings.py --check  # exit 1 on a difference

Only docstrings change: each class, function, method and property of a stub gets its
runtime object's __doc__ exactly, or no docstring where the runtime has none (or only
CPython's generic text of a slot such as __repr__ or __new__). What only the stub has
(the private protocols that type the parameters) keeps the docstring written there.
A continuation line of a docstring is indented to the docstring's own column; nothing
else is added or removed, so stripping that indentation gives the runtime's text back.

Not a dependency of the package: it runs on the developer's machine only.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import pathlib
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Each stub and the module whose objects it describes.
STUBS = {
    ROOT / "zelko_accounting.pyi": "zelko_accounting",
    ROOT / "zelko" / "accounting" / "__init__.pyi": "zelko.accounting",
}

_MISSING = object()
# The docstring of a name that only the stub has: whatever the stub says.
STUB_ONLY = object()


def runtime_doc(module: types.ModuleType, path: tuple[str, ...]) -> object:
    """The docstring that the stub entry at `path` (() for the module, ("Pld",) for a
    class, ("Pld", "epsilon_at") for a member) must carry: a str, None for none, or
    STUB_ONLY."""
    if not path:
        return module.__doc__ or None
    obj = getattr(module, path[0], _MISSING)
    if obj is _MISSING:
        return STUB_ONLY
    for name in path[1:]:
        # A member as the class defines it: a property's own docstring, and nothing
        # for what the class only inherits.
        obj = vars(obj).get(name, _MISSING) if isinstance(obj, type) else _MISSING
        if obj is _MISSING:
            return None
        if isinstance(obj, types.WrapperDescriptorType) or name == "__new__":
            return None  # CPython's generic text of a slot
    return obj.__doc__ or None


def docstring_of(node: ast.AST) -> ast.Expr | None:
    body = getattr(node, "body", None)
    if body and isinstance(body[0], ast.Expr):
        value = body[0].value
        if isinstance(value, ast.Constant) and isinstance(value.value, str):
            return body[0]
    return None


def entries(tree: ast.Module):
    """(path, node) of the module, its classes and functions, and their members."""
    yield (), tree
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            yield (node.name,), node
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    yield (node.name, member.name), member


def literal(doc: str, indent: str) -> list[str]:
    """The source lines of a docstring whose value, less `indent` at the start of each
    continuation line, is `doc`."""
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.split("\n")
    out = [indent + '"""' + lines[0]]
    out += [indent + line if line else "" for line in lines[1:]]
    if out[-1] == "":
        out[-1] = indent  # the closing quotes under the opening ones
    out[-1] += '"""'
    return [line + "\n" for line in out]


def rewrite(source: str, module: types.ModuleType) -> str:
    tree = ast.parse(source)
    lines = source.splitlines(keepends=True)
    # (first line, last line, replacement), 0-based and inclusive, applied bottom-up.
    edits: list[tuple[int, int, list[str]]] = []
    for path, node in entries(tree):
        doc = runtime_doc(module, path)
        if doc is STUB_ONLY:
            continue
        assert doc is None or isinstance(doc, str)
        current = docstring_of(node)
        if isinstance(node, ast.Module):
            indent = ""
        else:
            indent = " " * (node.col_offset + 4)
        if current is not None:
            first, last = current.lineno - 1, current.end_lineno - 1
            if doc is not None:
                edits.append((first, last, literal(doc, indent)))
            elif isinstance(node, ast.Module):
                # With the blank line that parts it from the code.
                blank = last + 1 < len(lines) and lines[last + 1].strip() == ""
                edits.append((first, last + blank, []))
            elif len(node.body) > 1:
                edits.append((first, last, []))
            else:
                # The docstring was the whole body: `...` takes its place.
                header = first - 1
                assert lines[header].rstrip().endswith(":"), lines[header]
                edits.append((header, last, [lines[header].rstrip() + " ...\n"]))
            continue
        if doc is None:
            continue
        new = literal(doc, indent)
        if isinstance(node, ast.Module):
            edits.append((0, -1, new + ["\n"] if lines else new))
            continue
        body = node.body[0]
        row = body.lineno - 1
        header_ends_here = isinstance(node, ast.FunctionDef) and row == (
            node.returns.end_lineno - 1 if node.returns else node.lineno - 1
        )
        if header_ends_here:
            # `def f(...) -> T: ...` becomes a def whose body is the docstring.
            assert isinstance(body, ast.Expr) and body.value.value is Ellipsis, ast.dump(body)
            head = lines[row][: body.col_offset].rstrip()
            assert head.endswith(":"), lines[row]
            after = lines[row + 1] if row + 1 < len(lines) else "\n"
            blank = [] if after.strip() == "" else ["\n"]
            edits.append((row, row, [head + "\n"] + new + blank))
        else:
            # A class (or a def with its body on the next line): the docstring comes
            # first, right under the header.
            header = node.lineno - 1
            assert lines[header].rstrip().endswith(":"), lines[header]
            edits.append((header + 1, header, new))
    for first, last, new in sorted(edits, key=lambda e: e[0], reverse=True):
        lines[first : last + 1] = new
    return "".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="only report stubs that would change"
    )
    args = parser.parse_args()
    stale = []
    for stub, name in STUBS.items():
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            parser.error(f"{error}: build the module and put its build directory on PYTHONPATH")
        source = stub.read_text()
        updated = rewrite(source, module)
        if updated == source:
            continue
        stale.append(stub)
        if not args.check:
            stub.write_text(updated)
    for stub in stale:
        verb = "differs from" if args.check else "rewritten from"
        print(f"{stub.relative_to(ROOT)}: {verb} the docstrings of the built module")
    return 1 if args.check and stale else 0


if __name__ == "__main__":
    sys.exit(main())
