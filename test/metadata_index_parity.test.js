'use strict';
// The parity functions of the metadata index: JavaScript computes the same
// words, word hashes, value hashes, value texts and text order as the
// engine.
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const {
  parityTokenize, parityHashWord, parityHashValue, parityNormalizeValue,
  paritySortStrings, parityCompareCodePoints,
} = engine;

// The same hashes written in JavaScript, over UTF-16 code units.
function wordHashJs(text) {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  return h | 0;
}
function valueHashJs(text) {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return `__HASH_${Math.abs(h).toString(36)}`;
}
const sample = ['', 'a', 'abc', 'hello', 'Straße', 'ΟΔΟΣ', '\u0130stanbul', '😀 grin', '\u0000\u00ff\uffff',
  'polygenelubricants', 'x'.repeat(1000)];

test('functions are exported in their table order', () => {
  // The column store's segment functions stand among them; only these six
  // belong to the metadata index.
  const own = ['paritySortStrings', 'parityCompareCodePoints', 'parityTokenize', 'parityHashWord',
    'parityHashValue', 'parityNormalizeValue'];
  assert.deepEqual(Object.keys(engine).filter((k) => own.includes(k)), own);
});

test('parityTokenize', () => {
  const cases = [
    ['Hello, hello WORLD a b_c 42', ['hello', 'world', 'b_c', '42']],
    ['Hello, hello WORLD a b_c 42 Straße', ['hello', 'world', 'b_c', '42', 'stra']],
    ['', []],
    ['x', []],
    ['w'.repeat(51), []],
    ['x_1 X_1', ['x_1']],
    ['\u0130stanbul \u212Aey', ['stanbul', 'key']],
  ];
  for (const [text, words] of cases) assert.deepEqual(parityTokenize(text), words, text);
});

test('parityHashWord and parityHashValue agree with the UTF-16 definitions', () => {
  assert.equal(parityHashWord('abc'), 440920331);
  assert.equal(parityHashWord(''), -2128831035);
  assert.equal(parityHashValue('abc'), '__HASH_22ci');
  assert.equal(parityHashValue(''), '__HASH_0');
  assert.equal(parityHashValue('polygenelubricants'), '__HASH_zik0zk');
  for (const text of sample) {
    assert.equal(parityHashWord(text), wordHashJs(text), text);
    assert.equal(parityHashValue(text), valueHashJs(text), text);
  }
});

test('parityNormalizeValue', () => {
  const cases = [
    ['null', '__NULL__'], ['true', '__TRUE__'], ['false', '__FALSE__'],
    ['"2024-01-15T10:30:45Z"', '1705314600000'], ['1705314645000', '1705314600000'],
    ['42', '42'], ['-3.5', '-3.5'], ['1e21', '1e+21'], ['"  Mixed Case  "', 'mixed case'],
    ['[1,"A"]', '1,a'], ['[1,"A",true,null]', '1,a,__TRUE__,__NULL__'], ['[]', ''],
    [' 1000000000 ', '999960000'],  // no field: nothing is exempt from bucketing
    ['"ΟΔΟΣ"', 'οδος'], ['"\\u0130"', 'i\u0307'],
    [JSON.stringify('a'.repeat(101)), valueHashJs('a'.repeat(101))],
    [JSON.stringify('😀'.repeat(50)), '😀'.repeat(50)],
    [JSON.stringify('😀'.repeat(51)), valueHashJs('😀'.repeat(51))],
  ];
  for (const [json, text] of cases) assert.equal(parityNormalizeValue(json), text, json);
  const object = parityNormalizeValue('{"b":1,"a":[2,"x"]}');
  assert.match(object, /^__HASH_[0-9a-z]+$/);
  assert.equal(parityNormalizeValue('{ "a" : [2,"x"], "b" : 1 }'), object);
  assert.equal(object, valueHashJs('{"a":[2,"x"],"b":1}'));
  for (const bad of ['', 'nope', '1 2', '{"a":1', '"\\ud800"']) {
    assert.throws(() => parityNormalizeValue(bad),
      (e) => e.code === 'GenericFailure' && /^Invalid value JSON: .+ at line \d+ column \d+$/.test(e.message), bad);
  }
});

test('string arguments are required', () => {
  for (const fn of [parityTokenize, parityHashWord, parityHashValue, parityNormalizeValue]) {
    throwsWith(() => fn(), 'StringExpected', 'Failed to convert napi value Undefined into rust type `String`');
    throwsWith(() => fn(5), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`');
  }
  throwsWith(() => parityCompareCodePoints('a'), 'StringExpected',
    'Failed to convert napi value Undefined into rust type `String`');
  throwsWith(() => paritySortStrings('a'), 'InvalidArg', 'Given napi value is not an array');
  throwsWith(() => paritySortStrings(['a', 1]), 'StringExpected',
    'Failed to convert napi value Number 1 into rust type `String`');
});

test('paritySortStrings and parityCompareCodePoints order by code point', () => {
  const cases = [
    [[], []],
    [['x'], ['x']],
    [['b', 'a', 'b'], ['a', 'b', 'b']],
    [['a', ''], ['', 'a']],
    [['a', 'Z'], ['Z', 'a']],
    [['9', '10'], ['10', '9']],
    [['\u{1F600}', '\uFFFD', '\uE000'], ['\uE000', '\uFFFD', '\u{1F600}']],
  ];
  for (const [input, sorted] of cases) {
    const copy = [...input];
    assert.deepEqual(paritySortStrings(input), sorted);
    assert.deepEqual(input, copy);  // the argument is not changed
  }
  // JavaScript's own order differs above U+FFFF.
  assert.deepEqual(['\u{1F600}', '\uFFFD'].sort(), ['\u{1F600}', '\uFFFD']);
  const compare = [['\uFFFD', '\u{1F600}', -1], ['a', 'a', 0], ['ab', 'a', 1], ['', 'a', -1], ['é', 'z', 1]];
  for (const [a, b, order] of compare) assert.equal(parityCompareCodePoints(a, b), order, `${a} ${b}`);
});
