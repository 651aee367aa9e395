#!/usr/bin/python3
"""Golden renders for lib/jinja, made with Debian's python3-jinja2 in the
environment Hugging Face transformers uses for chat templates:
ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True) with the
loop-control extension, a pass-through {% generation %} block, the globals
raise_exception and strftime_now (here with a pinned clock) and tojson
replaced by json.dumps(ensure_ascii=False, ...).

    render_templates.py cases <out.json>
        focused expression and statement cases
    render_templates.py chat <tokenizer-fixtures-dir> <granite.jinja> <out.json>
        the Granite 3.3 template and the chat templates of the npm tokenizer
        packages, over a set of conversations
"""
import datetime
import json
import sys

import jinja2
from jinja2 import nodes
from jinja2.ext import Extension
from jinja2.sandbox import ImmutableSandboxedEnvironment

PINNED_NOW = datetime.datetime(2026, 3, 5, 14, 7, 9, 123456)


class GenerationBlock(Extension):
    """transformers' AssistantTracker without the tracking: renders its body."""

    tags = {"generation"}

    def parse(self, parser):
        lineno = next(parser.stream).lineno
        body = parser.parse_statements(["name:endgeneration"], drop_needle=True)
        return nodes.CallBlock(self.call_method("_render", []), [], [], body).set_lineno(lineno)

    def _render(self, caller):
        return caller()


def make_environment():
    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def strftime_now(format):
        return PINNED_NOW.strftime(format)

    env = ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=[GenerationBlock, jinja2.ext.loopcontrols]
    )
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def render(env, source, context):
    """The rendered text, or the error class name and (for syntax errors) line."""
    try:
        template = env.from_string(source)
    except jinja2.exceptions.TemplateSyntaxError as e:
        return {"error": type(e).__name__, "line": e.lineno}
    except SyntaxError as e:  # Python's compiler refusing the generated code
        return {"error": type(e).__name__}
    try:
        return {"output": template.render(**context)}
    except jinja2.exceptions.TemplateSyntaxError as e:
        return {"error": type(e).__name__, "line": e.lineno}
    except Exception as e:  # the class decides the expected kind
        return {"error": type(e).__name__}


MESSAGES = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "Hi"},
    {"role": "assistant", "content": "Hello!"},
]

# (name, template, context). Context values are JSON.
CASES = [
    # output and literals
    ("text only", "hello world", {}),
    ("trailing newline dropped", "a\n", {}),
    ("two trailing newlines", "a\n\n", {}),
    ("crlf normalized", "a\r\nb\rc", {}),
    ("print string", "{{ 'x' }}", {}),
    ("print int", "{{ 42 }}", {}),
    ("print negative", "{{ -7 }}", {}),
    ("print float", "{{ 1.5 }}", {}),
    ("print float exp", "{{ 1e20 }} {{ 1.0e-5 }} {{ 0.0001 }} {{ 123456789012345678.0 }} {{ 1e16 }} {{ 1e15 }}", {}),
    ("print float repr", "{{ 0.1 + 0.2 }} {{ 1/3 }} {{ 2.0 }} {{ -0.0 }}", {}),
    ("print bools none", "{{ true }} {{ false }} {{ none }} {{ True }} {{ None }}", {}),
    ("print list", "{{ [1, 'a', none, true, 1.0] }}", {}),
    ("print nested", "{{ {'a': [1, {'b': 'c'}], 'd': (1,)} }}", {}),
    ("print tuple", "{{ (1, 2) }} {{ () }} {{ (1,) }}", {}),
    ("print string repr quotes", "{{ [\"it's\", 'say \"hi\"', 'both \\' \"', 'back\\\\slash', 'nl\\n', 'tab\\t', '\\x01'] }}", {}),
    ("print unicode repr", "{{ ['é', '日本', '\\u200b', '\\xa0', '😀'] }}", {}),
    ("string escapes", "{{ 'a\\tb\\nc\\\\d\\'e\\x41\\u00e9\\U0001F600' }}", {}),
    ("adjacent strings", "{{ 'a' 'b' \"c\" }}", {}),
    ("print undefined", "[{{ nothing }}]", {}),
    ("print context value", "{{ name }}", {"name": "Ada"}),
    ("print json types", "{{ obj }}", {"obj": {"s": "x", "i": 1, "f": 2.5, "b": False, "n": None, "l": [1, 2]}}),
    ("print big float from json", "{{ v }} {{ w }}", {"v": 1e100, "w": 3.0}),
    ("multiple tuple print", "{{ 1, 2 }}", {}),
    # arithmetic
    ("int arithmetic", "{{ 7 + 3 }} {{ 7 - 10 }} {{ 6 * 7 }} {{ 7 / 2 }} {{ 7 // 2 }} {{ 7 % 3 }} {{ 2 ** 10 }}", {}),
    ("negative floor division and modulo", "{{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ -7.5 // 2 }} {{ -7.5 % 2 }}", {}),
    ("float arithmetic", "{{ 1.5 + 2 }} {{ 3 * 0.5 }} {{ 4 / 4 }} {{ 2 ** 0.5 }} {{ 2 ** -1 }}", {}),
    ("bool arithmetic", "{{ true + true }} {{ 3 * false }}", {}),
    ("precedence", "{{ 2 + 3 * 4 }} {{ (2 + 3) * 4 }} {{ -2 ** 2 }} {{ 2 ** 3 ** 2 }} {{ 10 - 2 - 3 }}", {}),
    ("string concat", "{{ 'a' + 'b' }} {{ 'a' ~ 1 ~ none ~ true }} {{ 'x' * 3 }} {{ 2 * 'ab' }}", {}),
    ("tilde with undefined", "[{{ 'a' ~ missing ~ 'b' }}]", {}),
    ("list concat and repeat", "{{ [1] + [2, 3] }} {{ [0] * 3 }} {{ (1,) + (2,) }}", {}),
    ("string modulo", "{{ '%s-%d' % ('a', 3) }} {{ '%s' % 'x' }} {{ '100%%' % () }}", {}),
    ("division by zero", "{{ 1 / 0 }}", {}),
    ("int division by zero", "{{ 1 // 0 }}", {}),
    ("add str int", "{{ 'a' + 1 }}", {}),
    ("add undefined", "{{ missing + 1 }}", {}),
    ("unary on string", "{{ -'a' }}", {}),
    # comparisons and logic
    ("comparisons", "{{ 1 < 2 }} {{ 2 <= 2 }} {{ 3 > 4 }} {{ 'a' < 'b' }} {{ 1 == 1.0 }} {{ 1 != '1' }} {{ [1, 2] < [1, 3] }}", {}),
    ("chained comparison", "{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 3 > 2 == 2 }}", {}),
    ("compare incompatible", "{{ 1 < 'a' }}", {}),
    ("equality of containers", "{{ [1, 2] == [1, 2] }} {{ {'a': 1, 'b': 2} == {'b': 2, 'a': 1} }} {{ (1,) == [1] }} {{ none == none }}", {}),
    ("in operator", "{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'k' in {'k': 1} }} {{ 'z' not in 'abc' }} {{ 'x' in missing }}", {}),
    ("in with wrong types", "{{ 1 in 'abc' }}", {}),
    ("in none", "{{ 'a' in none }}", {}),
    ("and or values", "{{ 0 or 'x' }} {{ 1 and 'y' }} {{ '' and 'z' }} {{ none or false }} {{ [] or [1] }}", {}),
    ("not", "{{ not true }} {{ not 0 }} {{ not '' }} {{ not missing }} {{ not [] }} {{ not {} }} {{ not 0.0 }}", {}),
    ("not binds looser than comparison", "{{ not 1 == 2 }} {{ not 'a' in 'abc' }}", {}),
    ("conditional expression", "{{ 'y' if true else 'n' }} {{ 'y' if 0 else 'n' }} [{{ 'y' if false }}]", {}),
    ("nested conditional", "{{ 'a' if x == 1 else 'b' if x == 2 else 'c' }}", {"x": 2}),
    ("truthiness", "{% for v in [0, 1, '', 'a', [], [0], {}, none, 0.0, 0.5] %}{{ 'T' if v else 'F' }}{% endfor %}", {}),
    # attribute and item access
    ("attribute of dict", "{{ m.role }} {{ m['role'] }} {{ m.get('role') }} {{ m.get('nope', 'dflt') }}", {"m": {"role": "user"}}),
    ("missing key prints empty", "[{{ m.nope }}][{{ m['nope'] }}]", {"m": {"a": 1}}),
    ("missing key is undefined", "{{ m.nope is defined }} {{ m.nope is undefined }}", {"m": {"a": 1}}),
    ("attribute of undefined fails", "{{ missing.attr }}", {}),
    ("item of undefined fails", "{{ missing['x'] }}", {}),
    ("attribute of none is undefined", "[{{ n.attr }}] {{ n.attr is defined }}", {"n": None}),
    ("attribute of missing attribute fails", "{{ m.a.b }}", {"m": {}}),
    ("list index", "{{ l[0] }} {{ l[-1] }} [{{ l[10] }}] {{ l.1 }}", {"l": ["a", "b", "c"]}),
    ("string index", "{{ s[0] }} {{ s[-1] }} {{ s[1] }}", {"s": "héllo"}),
    ("dict method precedence", "{{ d.items() | list }} {{ d['items'] }}", {"d": {"items": "val", "x": 1}}),
    ("dict keys values", "{{ d.keys() | list }} {{ d.values() | list }} {% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", {"d": {"b": 1, "a": 2}}),
    ("slices", "{{ l[1:] }} {{ l[:2] }} {{ l[::-1] }} {{ l[::2] }} {{ l[-2:] }} {{ l[1:-1] }} {{ l[5:] }} {{ l[:-10] }}", {"l": [1, 2, 3, 4, 5]}),
    ("negative step slices", "{{ l[3:0:-1] }} {{ l[-1:-4:-2] }} {{ l[10::-1] }} {{ l[:1:-1] }}", {"l": [1, 2, 3, 4, 5]}),
    ("string slices", "{{ s[1:3] }} {{ s[::-1] }} {{ s[-3:] }}", {"s": "añbcdé"}),
    ("slice step zero", "{{ [1, 2][::0] }}", {}),
    ("messages slice", "{% for m in messages[1:] %}{{ m.role }} {% endfor %}", {"messages": MESSAGES}),
    # string methods
    ("strip family", "[{{ s.strip() }}][{{ s.lstrip() }}][{{ s.rstrip() }}][{{ 'xxaxx'.strip('x') }}][{{ '\\n\\nhi\\n'.lstrip('\\n') }}]", {"s": "  \t hi there \n "}),
    ("strip unicode space", "[{{ s.strip() }}]", {"s": "\u00a0\u3000hi\u2029"}),
    ("startswith endswith", "{{ s.startswith('<tool') }} {{ s.endswith('>') }} {{ s.startswith(('a', '<')) }} {{ s.endswith('x') }} {{ s.startswith('tool', 1) }}", {"s": "<tool_response>"}),
    ("split", "{{ s.split() }} {{ s.split(' ') }} {{ 'a,b,,c'.split(',') }} {{ 'a,b,c'.split(',', 1) }} {{ 'a b c'.rsplit(' ', 1) }} {{ ''.split() }} {{ ''.split(',') }}", {"s": " a  b c "}),
    ("split think", "{{ c.split('</think>')[-1].lstrip('\\n') }}|{{ c.split('</think>')[0].rstrip('\\n').split('<think>')[-1].lstrip('\\n') }}", {"c": "<think>\nreason\n</think>\n\nanswer"}),
    ("replace method", "{{ 'aaa'.replace('a', 'b') }} {{ 'aaa'.replace('a', 'b', 2) }} {{ 'ab'.replace('', '-') }}", {}),
    ("case methods", "{{ 'hello WORLD'.upper() }} {{ 'Hello'.lower() }} {{ 'hello world-foo'.title() }} {{ 'hELLO'.capitalize() }} {{ 'ß'.upper() }} {{ 'ÉCOLE'.lower() }}", {}),
    ("find count", "{{ 'hello'.find('l') }} {{ 'hello'.rfind('l') }} {{ 'hello'.find('z') }} {{ 'héllo'.find('l') }} {{ 'banana'.count('an') }}", {}),
    ("join method", "{{ ', '.join(['a', 'b']) }} {{ ''.join('abc') }}", {}),
    ("format method", "{{ '{} and {}'.format('a', 'b') }} {{ '{1}{0}'.format('x', 'y') }} {{ '{name}!'.format(name='Ada') }} {{ '{{}}'.format() }}", {}),
    ("is methods", "{{ '123'.isdigit() }} {{ 'abc'.isalpha() }} {{ ' '.isspace() }} {{ 'ABC'.isupper() }} {{ 'abc'.islower() }} {{ ''.isdigit() }}", {}),
    ("splitlines", "{{ 'a\\nb\\r\\nc'.splitlines() }}", {}),
    ("unknown string method", "{{ 'a'.nosuch() }}", {}),
    # filters
    ("trim filter", "[{{ '  x  ' | trim }}][{{ 'xxyxx' | trim('x') }}][{{ missing | trim }}]", {}),
    ("upper lower capitalize title", "{{ 'ab' | upper }} {{ 'AB' | lower }} {{ 'hello WORLD' | capitalize }} {{ \"hello world-foo (bar) it's\" | title }}", {}),
    ("replace filter", "{{ 'a-b-c' | replace('-', '+') }} {{ 'a-b-c' | replace('-', '', 1) }} {{ 12 | replace('1', 'x') }}", {}),
    ("length", "{{ 'héllo' | length }} {{ [1, 2] | length }} {{ {'a': 1} | count }} {{ missing | length }}", {}),
    ("length of int", "{{ 5 | length }}", {}),
    ("first last", "{{ [1, 2, 3] | first }} {{ [1, 2, 3] | last }} {{ 'abc' | first }} {{ 'abc' | last }} [{{ [] | first }}] {{ {'k': 1} | first }}", {}),
    ("join filter", "{{ [1, 2, 3] | join(', ') }} {{ ['a', 'b'] | join }} {{ users | join(',', attribute='name') }}", {"users": [{"name": "a"}, {"name": "b"}]}),
    ("default filter", "{{ missing | default('d') }} {{ '' | default('d') }} {{ '' | default('d', true) }} {{ none | d('x') }} {{ 0 | default('z', boolean=true) }} [{{ missing | default }}]", {}),
    ("list string filters", "{{ 'abc' | list }} {{ {'a': 1, 'b': 2} | list }} {{ 12 | string }} {{ [1] | string }} {{ none | string }}", {}),
    ("int filter", "{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ 3.9 | int }} {{ -3.9 | int }} {{ '0x1A' | int(0, 16) }} {{ ' 12 ' | int }} {{ true | int }} {{ none | int }}", {}),
    ("float filter", "{{ '4.5' | float }} {{ 3 | float }} {{ 'x' | float }} {{ 'x' | float(1.5) }} {{ '1e3' | float }}", {}),
    ("abs round", "{{ -3 | abs }} {{ -2.5 | abs }} {{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ 2.1 | round(0, 'ceil') }} {{ 2.9 | round(method='floor') }} {{ 7 | round }} {{ 1.23456 | round(3) }}", {}),
    ("tojson default", "{{ v | tojson }}", {"v": {"a": [1, 2.5, "x\"y", None, True], "ü": "ñ\n\t\u0001", "e": {}, "l": []}}),
    ("tojson indent", "{{ v | tojson(indent=2) }}|{{ v | tojson(indent=0) }}|{{ [] | tojson(indent=2) }}", {"v": {"a": [1, {"b": 2}], "c": {}}}),
    ("tojson options", "{{ v | tojson(sort_keys=true) }} {{ v | tojson(separators=(',', ':')) }} {{ v | tojson(ensure_ascii=true) }} {{ v | tojson(indent='\\t') }}", {"v": {"b": "é😀", "a": 1}}),
    ("tojson positional is ensure_ascii", "{{ v | tojson(4) }}", {"v": {"k": "é"}}),
    ("tojson floats", "{{ [1.0, 0.1, 1e20, 1e-7, 100.0, 123.456, -0.0] | tojson }}", {}),
    ("tojson of tuple and string", "{{ (1, 'a') | tojson }} {{ 'x' | tojson }} {{ none | tojson }}", {}),
    ("tojson int keys", "{{ {1: 'a', true: 'b', none: 'c', 2.5: 'd'} | tojson }}", {}),
    ("tojson undefined fails", "{{ missing | tojson }}", {}),
    ("tojson tools", "{% for t in tools %}{{ t | tojson }}\n{% endfor %}", {"tools": [{"type": "function", "function": {"name": "get_weather", "description": "Get the weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"enum": ["c", "f"], "default": 0.5}}, "required": ["city"]}}}]}),
    ("items filter", "{% for k, v in d | items %}{{ k }}={{ v }} {% endfor %}{{ missing | items | list }}", {"d": {"x": 1, "y": [2]}}),
    ("dictsort", "{{ d | dictsort }} {{ d | dictsort(reverse=true) }} {{ d | dictsort(by='value') }}", {"d": {"b": 1, "A": 3, "c": 2}}),
    ("selectattr rejectattr", "{{ ms | selectattr('role', 'equalto', 'user') | map(attribute='content') | list }} {{ ms | rejectattr('role', 'eq', 'user') | list | length }} {{ ms | selectattr('flag') | list | length }}", {"ms": [{"role": "user", "content": "a", "flag": True}, {"role": "assistant", "content": "b"}, {"role": "user", "content": "c"}]}),
    ("selectattr defined test", "{{ ms | selectattr('tool_calls', 'defined') | list | length }}", {"ms": [{"role": "user"}, {"role": "assistant", "tool_calls": []}]}),
    ("select reject", "{{ [1, 2, 3, 4] | select('odd') | list }} {{ [1, 2, 3, 4] | reject('even') | list }} {{ [0, 1, '', 'a'] | select | list }} {{ [1, 5, 9] | select('gt', 4) | list }}", {}),
    ("map", "{{ ['a', 'b'] | map('upper') | list }} {{ [1.4, 2.6] | map('round') | list }} {{ us | map(attribute='n', default='?') | list }} {{ us | map(attribute='x.y') | list }}", {"us": [{"n": 1, "x": {"y": 2}}, {"x": {"y": 3}}]}),
    ("unique sort reverse", "{{ ['b', 'A', 'a', 'c'] | unique | list }} {{ ['b', 'A', 'a', 'c'] | unique(case_sensitive=true) | list }} {{ ['b', 'A', 'c'] | sort }} {{ [3, 1, 2] | sort(reverse=true) }} {{ 'abc' | reverse }} {{ [1, 2] | reverse | list }}", {}),
    ("sort by attribute", "{{ us | sort(attribute='age') | map(attribute='n') | join }} {{ us | sort(attribute='age,n') | map(attribute='n') | join }}", {"us": [{"n": "b", "age": 3}, {"n": "a", "age": 1}, {"n": "c", "age": 1}]}),
    ("min max sum", "{{ [3, 1, 2] | min }} {{ [3, 1, 2] | max }} {{ [1, 2, 3] | sum }} {{ us | sum(attribute='v') }} {{ ['b', 'A'] | max }}", {"us": [{"v": 1}, {"v": 2.5}]}),
    ("batch", "{{ [1, 2, 3, 4, 5] | batch(2) | list }} {{ [1, 2, 3] | batch(2, 'x') | list }}", {}),
    ("indent", "[{{ 'a\\nb\\n\\nc' | indent }}][{{ 'a\\nb' | indent(2, true) }}][{{ 'a\\n\\nb' | indent('> ', blank=true) }}][{{ 'x\\n' | indent(2) }}]", {}),
    ("escape safe", "{{ '<a href=\"x\">&\\'' | escape }} {{ '<b>' | safe }} {{ '<i>' | e }}", {}),
    ("wordcount center", "{{ 'hello big  world' | wordcount }} [{{ 'ab' | center(7) }}]", {}),
    ("format filter", "{{ '%s=%d' | format('x', 3) }}", {}),
    ("attr filter", "{{ d | attr('keys') is callable }} [{{ d | attr('k') }}]", {"d": {"k": 1}}),
    ("filter chain", "{{ '  A,b  ' | trim | lower | replace(',', ';') | upper }}", {}),
    ("filter precedence with unary", "{{ -3 | abs }} {{ - 3 | abs }} {{ (-3) | abs }}", {}),
    ("unknown filter", "{{ 1 | nosuchfilter }}", {}),
    # tests
    ("is tests", "{{ 1 is number }} {{ 1.0 is float }} {{ 1 is integer }} {{ true is integer }} {{ true is boolean }} {{ 'a' is string }} {{ {} is mapping }} {{ [] is sequence }} {{ 'a' is iterable }} {{ none is none }} {{ 0 is none }}", {}),
    ("is tests 2", "{{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ 'abc' is lower }} {{ 'ABC' is upper }} {{ true is true }} {{ 1 is true }} {{ false is false }}", {}),
    ("is comparisons", "{{ 1 is eq 1 }} {{ 1 is ne 2 }} {{ 1 is lt 2 }} {{ 2 is gt 1 }} {{ 2 is ge 2 }} {{ 1 is le 0 }} {{ 'a' is in 'abc' }} {{ 1 is sameas 1 }} {{ none is sameas none }}", {}),
    ("is not", "{{ x is not none }} {{ x is not defined }} {{ missing is not defined }}", {"x": 1}),
    ("undefined is sequence iterable", "{{ missing is sequence }} {{ missing is iterable }} {{ missing is mapping }} {{ missing is string }} {{ missing is number }} {{ {} is sequence }}", {}),
    ("is callable", "{{ range is callable }} {{ 'a'.upper is callable }} {{ 1 is callable }}", {}),
    ("test filter and test", "{{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }}", {}),
    ("unknown test", "{{ 1 is nosuchtest }}", {}),
    ("test precedence", "{{ 1 + 1 is even }} {{ not 2 is odd }}", {}),
    # statements
    ("if elif else", "{% for x in [1, 2, 3] %}{% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %} {% endfor %}", {}),
    ("for loop variables", "{% for x in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}", {}),
    ("previtem nextitem", "{% for x in [1, 2, 3] %}[{{ loop.previtem }}-{{ x }}-{{ loop.nextitem }}]{{ loop.previtem is defined }}{% endfor %}", {}),
    ("loop cycle", "{% for x in range(5) %}{{ loop.cycle('a', 'b', 'c') }}{% endfor %}", {}),
    ("for else", "{% for x in [] %}x{% else %}empty{% endfor %} {% for x in [1] %}x{% else %}empty{% endfor %}", {}),
    ("for filter", "{% for x in range(10) if x is odd %}{{ x }}{{ loop.index }}{{ loop.length }} {% endfor %}", {}),
    ("for filter else", "{% for x in [2, 4] if x is odd %}{{ x }}{% else %}none odd{% endfor %}", {}),
    ("for over dict", "{% for k in d %}{{ k }}{% endfor %} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}", {"d": {"z": 1, "a": 2}}),
    ("for tuple unpack", "{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }} {% endfor %}{% for (a, b) in [(5, 6)] %}{{ a * b }}{% endfor %}", {}),
    ("for unpack wrong size", "{% for a, b in [[1, 2, 3]] %}{% endfor %}", {}),
    ("for over none", "{% for x in none %}{% endfor %}", {}),
    ("for over undefined", "[{% for x in missing %}x{% endfor %}]", {}),
    ("nested loops", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{{ loop.index }}|{% endfor %}", {}),
    ("break continue", "{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 5 %}{% break %}{% endif %}{{ x }}{% endfor %}", {}),
    ("break outside loop", "{% break %}", {}),
    ("range", "{{ range(3) | list }} {{ range(1, 4) | list }} {{ range(10, 0, -3) | list }} {{ range(0) | list }}", {}),
    ("range too big", "{{ range(1000000) | length }}", {}),
    ("set", "{% set x = 1 %}{% set y = x + 1 %}{{ x }}{{ y }}{% set a, b = 3, 4 %}{{ a }}{{ b }}", {}),
    ("set in loop does not leak", "{% set x = 0 %}{% for i in range(3) %}{% set x = x + i %}{% endfor %}{{ x }}", {}),
    ("set in if leaks", "{% if true %}{% set x = 5 %}{% endif %}{{ x }}", {}),
    ("namespace", "{% set ns = namespace(total=0, found=false) %}{% for i in range(4) %}{% set ns.total = ns.total + i %}{% if i == 2 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.total }} {{ ns.found }}", {}),
    ("namespace from dict", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}", {}),
    ("set attribute on non namespace", "{% set d = {} %}{% set d.x = 1 %}", {}),
    ("block set", "{% set text %}Hello {{ name }}!{% endset %}[{{ text }}]", {"name": "Ada"}),
    ("block set with filter", "{% set text | upper %}hi {{ 1 }}{% endset %}{{ text }}", {}),
    ("context variable shadowing", "{% set messages = messages[1:] %}{{ messages | length }}", {"messages": MESSAGES}),
    ("macro", "{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ada') }} {{ greet('Bob', 'Hi') }} {{ greet(greeting='Yo', name='C') }}", {}),
    ("macro varargs kwargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, k=4) }}", {}),
    ("macro missing argument", "{% macro m(a, b) %}[{{ a }}][{{ b }}]{% endmacro %}{{ m(1) }}", {}),
    ("macro recursion", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1) | int }}{% endif %}{% endmacro %}{{ fact(5) }}", {}),
    ("macro sees globals", "{% set g = 'G' %}{% macro m() %}{{ g }}{{ name }}{% endmacro %}{{ m() }}", {"name": "N"}),
    ("macro output as value", "{% macro m() %}  x  {% endmacro %}[{{ m() | trim }}]", {}),
    ("call block", "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}inner {{ 1 + 1 }}{% endcall %}", {}),
    ("call block with args", "{% macro each(items) %}{% for i in items %}{{ caller(i) }}{% endfor %}{% endmacro %}{% call(x) each([1, 2]) %}[{{ x }}]{% endcall %}", {}),
    ("filter block", "{% filter upper %}hello {{ 'world' }}{% endfilter %}", {}),
    ("filter block chain", "{% filter trim | replace('a', 'b') %}  aaa  {% endfilter %}", {}),
    ("raw block", "{% raw %}{{ not rendered }} {% if %}{% endraw %}", {}),
    ("with block", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]", {}),
    ("generation block", "{% generation %}gen {{ 1 }}{% endgeneration %}", {}),
    ("comments", "a{# comment #}b{# multi\nline #}c", {}),
    # whitespace control
    ("trim blocks", "{% if true %}\nyes\n{% endif %}\nafter", {}),
    ("lstrip blocks", "  {% if true %}\n  body\n  {% endif %}\nend", {}),
    ("lstrip blocks not for print", "  {{ 'x' }}\n", {}),
    ("minus control", "a  \n  {%- if true -%}  \n  b  \n  {%- endif -%}  \n  c", {}),
    ("minus control print", "a   {{- 'x' -}}   b", {}),
    ("plus control", "  {%+ if true %}x{% endif +%}\ny", {}),
    ("plus lstrip only on block", "line\n    {%+ if true %}x{% endif %}", {}),
    ("comment whitespace", "a\n  {# c #}\nb\n{#- c -#}  \nd", {}),
    ("raw whitespace", "a\n  {% raw %}\n x {{ y }}\n  {% endraw %}\nb", {}),
    ("tabs lstrip", "\t\t{% if true %}x{% endif %}\n", {}),
    ("lstrip after text on line", "text {% if true %}x{% endif %}", {}),
    ("trim only newline", "{% if true %}  \nx{% endif %}", {}),
    ("block at start of line after print", "{{ 'a' }}\n    {% if true %}b{% endif %}", {}),
    ("template with only blocks", "{% set x = 1 %}\n{% set y = 2 %}\n{{ x + y }}\n", {}),
    ("granite style", " {%- if true %}\n     {{- 'A' }}\n {%- endif %}\n {{- 'B' }}", {}),
    ("raw with minus", "a  {%- raw -%}  x  {%- endraw -%}  b", {}),
    ("comment at line start", "a\n    {# note #}\n    b", {}),
    ("minus print at line start", "a\n    {{- 'x' }}\n", {}),
    ("block after text on later line", "a\n  b {% if true %}x{% endif %}", {}),
    ("spaces before first block", "   {% if true %}x{% endif %}", {}),
    ("crlf after block", "{% if true %}\r\nx\r\n{% endif %}\r\ny", {}),
    ("two newlines after block", "{% if true %}\n\nx{% endif %}", {}),
    ("plus keeps newline", "{% if true +%}\nx{% endif %}", {}),
    ("minus before unicode space", "a{{- '' -}}\u3000\u00a0 b", {}),
    ("lstrip unicode space", "\u3000{% if true %}x{% endif %}", {}),
    ("nested blocks indentation", "<ul>\n{% for i in [1, 2] %}\n    {% if i %}\n    <li>{{ i }}</li>\n    {% endif %}\n{% endfor %}\n</ul>", {}),
    ("print then block same line", "{{ 'a' }} {% if true %}b{% endif %}\n", {}),
    ("set block whitespace", "{% set x %}\n  inner\n{% endset %}[{{ x }}]", {}),
    ("macro whitespace", "{% macro m() %}\n  body\n{% endmacro %}\n[{{ m() }}]", {}),
    # raise and strftime
    ("raise_exception", "{{ raise_exception('Conversation roles must alternate') }}", {}),
    ("raise in branch", "{% if messages | length > 1 %}{{ raise_exception('too many: ' ~ messages | length) }}{% endif %}", {"messages": MESSAGES}),
    ("strftime_now", "{{ strftime_now('%Y-%m-%d %H:%M:%S') }} {{ strftime_now('%d %b %Y') }} {{ strftime_now('%B %d, %Y') }} {{ strftime_now('%A %j %f') }}", {}),
    # undefined handling
    ("call undefined", "{{ nosuchfunction() }}", {}),
    ("call method of undefined", "{{ missing.upper() }}", {}),
    ("undefined in condition", "{% if missing %}yes{% else %}no{% endif %} {% if missing is defined and missing.x %}y{% endif %}", {}),
    ("undefined compare", "{{ missing == none }} {{ missing != 1 }}", {}),
    ("undefined ordering fails", "{{ missing < 1 }}", {}),
    ("undefined iteration length", "{{ missing | list }} {{ missing | join(',') }} [{{ missing | upper }}]", {}),
    # sandbox
    ("list append is unsafe", "{% set l = [] %}{{ l.append(1) }}", {}),
    ("dict update is unsafe", "{% set d = {} %}{{ d.update({'a': 1}) }}", {}),
    ("dict pop is unsafe", "{{ {'a': 1}.pop('a') }}", {}),
    ("unsafe attribute prints empty", "[{{ [].append }}]", {}),
    # idioms of published chat templates
    ("system first filter", "{{ (messages | selectattr('role', 'equalto', 'system') | list | first).content }}|{{ messages[-1].role }}", {"messages": MESSAGES}),
    ("alternation check", "{% for m in messages[1:] %}{% if (m.role == 'user') != (loop.index0 % 2 == 0) %}{{ raise_exception('roles must alternate') }}{% endif %}{{ m.role[0] }}{% endfor %}", {"messages": MESSAGES}),
    ("tool call id length", "{% for t in calls %}{{ t.id | length != 9 }} {{ t.id[-9:] }};{% endfor %}", {"calls": [{"id": "call_abcdefghij"}, {"id": "123456789"}]}),
    ("json to python type macro", "{%- macro py(spec) -%}{%- if spec.type == 'string' -%}str{%- elif spec.type == 'array' -%}list[{{ py(spec['items']) }}]{%- elif spec.type == 'object' -%}{%- if spec.additionalProperties is defined -%}dict[str, {{ py(spec.additionalProperties) }}]{%- else -%}dict{%- endif -%}{%- elif spec.type is iterable and spec.type is not string -%}Union[{%- for t in spec.type -%}{{ py({'type': t}) }}{%- if not loop.last -%},{%- endif -%}{%- endfor -%}]{%- else -%}Any{%- endif -%}{%- endmacro -%}{{ py(s1) }} {{ py(s2) }} {{ py(s3) }}", {"s1": {"type": "array", "items": {"type": "string"}}, "s2": {"type": "object", "additionalProperties": {"type": "integer"}}, "s3": {"type": ["string", "null"]}}),
    ("properties items", "{%- for name, fields in props | items %}{{ name }}:{% for k, v in fields.items() %}{{ k }}={{ v | tojson }},{% endfor %};{% endfor %}", {"props": {"city": {"type": "string", "enum": ["a", "b"]}, "n": {"type": "number", "default": 1.5}}}),
    ("tool function unwrap", "{%- for tool in tools %}{%- if tool.function is defined %}{%- set tool = tool.function %}{%- endif %}{{ tool.name }}({{ tool.parameters.required | join(', ') }}) {% endfor %}", {"tools": [{"type": "function", "function": {"name": "f", "parameters": {"required": ["a", "b"]}}}, {"name": "g", "parameters": {"required": []}}]}),
    ("content parts", "{%- for m in messages %}{%- if m.content is string %}{{ m.content }}{%- else %}{%- for part in m.content %}{%- if part.type == 'text' %}{{ part.text }}{%- elif part.type == 'image' %}<img>{%- endif %}{%- endfor %}{%- endif %}|{% endfor %}", {"messages": [{"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "What?"}]}, {"role": "assistant", "content": "A cat."}]}),
    ("date string default", "{%- if not date_string is defined %}{%- set date_string = strftime_now('%d %b %Y') %}{%- endif %}Today Date: {{ date_string }}", {}),
    ("is mapping content", "{% for c in [{'a': 1}, 'x', [1]] %}{{ c is mapping }}{{ c is string }}{{ c is sequence }}{% endfor %}", {}),
    ("reasoning split with default", "{%- set content = m.content %}{%- if '</think>' in content %}{%- set content = content.split('</think>')[-1].lstrip('\\n') %}{%- endif %}[{{ content }}]", {"m": {"content": "<think>x</think>\\nok"}}),
    # scoping
    ("loop body assignment across iterations", "{% for i in [1, 2, 3] %}[{{ x }}]{% set x = i %}{% endfor %}[{{ x }}]", {}),
    ("outer value inside loop before set", "{% set x = 'o' %}{% for i in [1, 2] %}[{{ x }}]{% set x = i %}{% endfor %}[{{ x }}]", {}),
    ("loop of outer loop", "{% for a in [1, 2] %}{% set outer = loop %}{% for b in [3] %}{{ outer.index }}{{ loop.index }}{% endfor %}{% endfor %}", {}),
    ("macro defined later global", "{% macro m() %}{{ g }}{% endmacro %}{% set g = 1 %}{{ m() }}", {}),
    ("macro default uses earlier parameter", "{% macro m(a, b=a * 2) %}{{ a }}-{{ b }}{% endmacro %}{{ m(3) }} {{ m(3, 1) }}", {}),
    ("macro does not see caller locals", "{% macro m() %}[{{ local }}]{% endmacro %}{% for local in [1] %}{{ m() }}{% endfor %}", {}),
    ("macro too many arguments", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", {}),
    ("macro unknown keyword", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(b=2) }}", {}),
    ("namespace inside macro", "{% macro m(items) %}{% set ns = namespace(n=0) %}{% for i in items %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}{% endmacro %}{{ m([1, 2, 3]) }}", {}),
    ("set in with block", "{% set x = 1 %}{% with %}{% set x = 2 %}{{ x }}{% endwith %}{{ x }}", {}),
    ("loop changed", "{% for x in [1, 1, 2, 2, 3] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}", {}),
    ("recursive loop", "{% for item in tree recursive %}{{ item.name }}{% if item.children %}({{ loop(item.children) }}){% endif %}{{ loop.depth }}{% endfor %}", {"tree": [{"name": "a", "children": [{"name": "b", "children": []}, {"name": "c"}]}, {"name": "d"}]}),
    ("cycler joiner", "{% set c = cycler('x', 'y') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{% set j = joiner('|') %}{% for i in [1, 2, 3] %}{{ j() }}{{ i }}{% endfor %}", {}),
    ("dict global", "{{ dict(a=1, b='x') }} {{ dict({'k': 1}) }}", {}),
    ("truncate", "{{ 'hello world foo bar' | truncate(9) }} {{ 'hello world' | truncate(5, true) }} {{ 'hi' | truncate(10) }}", {}),
    ("groupby", "{% for g in users | groupby('city') %}{{ g.grouper }}:{{ g.list | map(attribute='n') | join(',') }};{% endfor %}", {"users": [{"n": "a", "city": "X"}, {"n": "b", "city": "Y"}, {"n": "c", "city": "X"}]}),
    ("string multiplication in join", "{{ ['a', 'b'] | join('-' * 2) }}", {}),
    ("undefined equality in if", "{% if x.missing == none %}eq{% else %}ne{% endif %}", {"x": {}}),
    ("none comparisons", "{{ none == none }} {{ none is none }} {{ none != 0 }}", {}),
    ("attribute on list item dict chain", "{{ messages[0]['role'] }}{{ messages[0].content | upper }}{{ messages | map(attribute='role') | unique | list | length }}", {"messages": MESSAGES}),
    ("long int arithmetic", "{{ 2 ** 62 }} {{ 9223372036854775807 }}", {}),
    # syntax errors
    ("unclosed block", "{% if true %}x", {}),
    ("unclosed for", "line1\n{% for x in y %}\nline3", {}),
    ("unknown tag", "a\n{% foo %}", {}),
    ("unclosed print", "{{ 1 + ", {}),
    ("unclosed string", "{{ 'abc }}", {}),
    ("unclosed comment", "{# never ends", {}),
    ("bad expression", "\n\n{{ 1 + * 2 }}", {}),
    ("stray endif", "{% endif %}", {}),
    ("missing endmacro", "{% macro m() %}x", {}),
    ("bad char", "{{ 1 $ 2 }}", {}),
    ("empty print", "{{ }}", {}),
    ("elif after else", "{% if a %}{% else %}{% elif b %}{% endif %}", {}),
    ("unbalanced paren", "{{ (1 + 2 }}", {}),
    ("dict in print braces", "{{ {'a': {'b': 1}} }}", {}),
    ("keyword before positional", "{{ range(stop=1, 2) }}", {}),
    ("set without value", "{% set x %}", {}),
    ("line of error in multiline", "a\nb\n{% if x %}\n{{ x.y( }}\n{% endif %}", {}),
]


def run_cases(out_path):
    env = make_environment()
    results = []
    for name, source, context in CASES:
        result = {"name": name, "template": source, "context": context}
        result.update(render(env, source, context))
        results.append(result)
    write(out_path, results)


TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "get_weather",
            "description": "Current weather for a city — in °C or °F",
            "parameters": {
                "type": "object",
                "properties": {
                    "city": {"type": "string", "description": "e.g. \"Zürich\""},
                    "unit": {"type": "string", "enum": ["c", "f"], "default": "c"},
                    "days": {"type": "integer", "minimum": 1, "maximum": 7.5},
                },
                "required": ["city"],
            },
        },
    }
]

TOOL_CALL = {
    "type": "function",
    "function": {"name": "get_weather", "arguments": {"city": "Zürich", "days": 2}},
}

# name: (messages, extra context)
CONVERSATIONS = {
    "single user": ([{"role": "user", "content": "Hello, how are you?"}], {}),
    "system and user": (
        [
            {"role": "system", "content": "You are a precise assistant."},
            {"role": "user", "content": "Write a haiku."},
        ],
        {},
    ),
    "multi turn": (
        [
            {"role": "user", "content": "What is 2+2?"},
            {"role": "assistant", "content": "4"},
            {"role": "user", "content": "And times 3?"},
            {"role": "assistant", "content": "12"},
            {"role": "user", "content": "Thanks!"},
        ],
        {},
    ),
    "system multi turn": (
        [
            {"role": "system", "content": "Answer in French."},
            {"role": "user", "content": "Hello"},
            {"role": "assistant", "content": "Bonjour"},
            {"role": "user", "content": "Goodbye"},
        ],
        {},
    ),
    "quotes unicode newlines": (
        [
            {"role": "system", "content": "Use \"double\" and 'single' quotes — and dashes…"},
            {"role": "user", "content": "  Línea uno\nLine two\twith tab\n\n日本語 😀 \\backslash\\ {{ not a tag }} {% raw %}  "},
        ],
        {},
    ),
    "thinking reply": (
        [
            {"role": "user", "content": "Think first."},
            {"role": "assistant", "content": "<think>\nSome reasoning.\n</think>\n\nThe answer."},
            {"role": "user", "content": "Again?"},
        ],
        {},
    ),
    "assistant first": (
        [{"role": "assistant", "content": "I speak first."}, {"role": "user", "content": "Fine."}],
        {},
    ),
    "tools offered": ([{"role": "user", "content": "Weather in Zürich?"}], {"tools": TOOLS}),
    "tool call round trip": (
        [
            {"role": "system", "content": "Use tools."},
            {"role": "user", "content": "Weather in Zürich?"},
            {"role": "assistant", "content": "", "tool_calls": [TOOL_CALL]},
            {"role": "tool", "content": "{\"temp\": 21.5}"},
            {"role": "user", "content": "And tomorrow?"},
        ],
        {"tools": TOOLS},
    ),
    "tool call without content": (
        [
            {"role": "user", "content": "Weather?"},
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {"type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}},
                    {"type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Rome\"}"}},
                ],
            },
            {"role": "tool", "content": "cold"},
            {"role": "tool", "content": "warm"},
            {"role": "assistant", "content": "Oslo is cold, Rome is warm."},
        ],
        {},
    ),
    "documents and controls": (
        [{"role": "user", "content": "Summarize."}],
        {
            "documents": [{"doc_id": 1, "text": "First document."}, {"doc_id": "b", "text": "Second."}],
            "controls": {"citations": True, "hallucinations": True, "length": "short"},
        },
    ),
    "thinking switches": (
        [{"role": "user", "content": "Be quick."}],
        {"thinking": True, "enable_thinking": False},
    ),
}


def chat_templates(fixtures_dir, granite_path):
    templates = {}
    with open(granite_path, encoding="utf-8") as f:
        templates["granite-3.3"] = (f.read(), {})
    for name in ["qwen3", "llama3", "llama3_1", "gemma3", "deepseek_v3"]:
        with open(f"{fixtures_dir}/{name}/tokenizer_config.json", encoding="utf-8") as f:
            config = json.load(f)
        tokens = {}
        for key in ["bos_token", "eos_token", "unk_token", "pad_token"]:
            value = config.get(key)
            if isinstance(value, dict):
                value = value.get("content")
            if value is not None:
                tokens[key] = value
        templates[name] = (config["chat_template"], tokens)
    return templates


def run_chat(fixtures_dir, granite_path, out_path):
    env = make_environment()
    results = []
    for template_name, (source, tokens) in chat_templates(fixtures_dir, granite_path).items():
        for conversation_name, (messages, extra) in CONVERSATIONS.items():
            for add_generation_prompt in [True, False]:
                context = {"messages": messages, "add_generation_prompt": add_generation_prompt, **tokens, **extra}
                result = {"template": template_name, "conversation": conversation_name, "context": context}
                result.update(render(env, source, context))
                results.append(result)
    write(out_path, results)


def write(path, results):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "cases":
        run_cases(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "chat":
        run_chat(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
