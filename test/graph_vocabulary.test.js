'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { engine } = require('./support/load');
const { throwsWith } = require('./support/assert_error');

const e = engine;

test('counts, ends and fallbacks of both vocabularies', () => {
  const cases = [
    // the six functions of a vocabulary, then its size and first, fallback
    // and last names
    [e.graphNounTypeCount, e.graphNounFallbackIndex, e.graphNounIndex, e.graphNounFromIndex,
      e.graphNounIndexOrFallback, e.graphNounFromIndexOrFallback, 42, 'person', 'thing', 'relationship'],
    [e.graphVerbTypeCount, e.graphVerbFallbackIndex, e.graphVerbIndex, e.graphVerbFromIndex,
      e.graphVerbIndexOrFallback, e.graphVerbFromIndexOrFallback, 127, 'instanceOf', 'relatedTo', 'supersedes'],
  ];
  for (const [count, fallback, index, fromIndex, indexOr, fromIndexOr, n, first, fb, last] of cases) {
    assert.equal(count(), n);
    assert.equal(count(), n);
    assert.equal(fallback(), 3);
    assert.equal(index(first), 0);
    assert.equal(index(last), n - 1);
    assert.equal(index(fb), 3);
    assert.equal(fromIndex(0), first);
    assert.equal(fromIndex(n - 1), last);
    assert.equal(fromIndex(n), null);
    assert.equal(fromIndexOr(n), fb);
    assert.equal(fromIndexOr(n - 1), last);
    assert.equal(indexOr('nope'), 3);
    assert.equal(indexOr(last), n - 1);
    // Every index names a name that maps back to it.
    for (let i = 0; i < n; i++) assert.equal(index(fromIndex(i)), i);
  }
});

test('names are exact and indexes are read as unsigned 32-bit numbers', () => {
  const cases = [
    [() => e.graphNounIndex('Person'), null],
    [() => e.graphNounIndexOrFallback('Person'), 3],
    [() => e.graphVerbIndex(''), null],
    [() => e.graphVerbIndex('person'), null],
    [() => e.graphNounIndex('person\u0000'), null],
    [() => e.graphVerbIndex('memberOf'), 30],
    [() => e.graphNounFromIndex(-1), null], // reads as 4294967295
    [() => e.graphNounFromIndexOrFallback(-1), 'thing'],
    [() => e.graphNounFromIndex(3.9), 'thing'], // fraction dropped
    [() => e.graphVerbFromIndex(4294967296 + 3), 'relatedTo'], // modulo 2^32
    [() => e.graphVerbFromIndex(-4294967291), 'partOf'], // -2^32 + 5
    [() => e.graphVerbFromIndex(NaN), 'instanceOf'],
    [() => e.graphVerbFromIndexOrFallback(127), 'relatedTo'],
    [() => e.graphNounFromIndex(41), 'relationship'],
    [() => e.graphNounFromIndex(42), null],
  ];
  for (const [call, expected] of cases) assert.equal(call(), expected, String(call));
});

test('arguments of another type are refused', () => {
  const cases = [
    [() => e.graphNounIndex(5), 'StringExpected', 'Failed to convert napi value Number 5 into rust type `String`'],
    [() => e.graphVerbIndexOrFallback(), 'StringExpected', 'Failed to convert napi value Undefined into rust type `String`'],
    [() => e.graphNounFromIndex('5'), 'NumberExpected', 'Failed to convert napi value String into rust type `u32`'],
    [() => e.graphVerbFromIndexOrFallback(3n), 'NumberExpected', 'Failed to convert napi value BigInt into rust type `u32`'],
  ];
  for (const [call, code, message] of cases) throwsWith(call, code, message);
});
