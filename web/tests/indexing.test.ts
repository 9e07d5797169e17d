import { describe, expect, it } from 'vitest';
import { indexingText, parseIndexStatus } from '../src/lib/indexing';

describe('index status', () => {
  it.each([
    [{ complete: false, indexed: 1200, total: 40000 }, 'still indexing — 1,200 of 40,000 notes'],
    [{ complete: false, indexed: 0, total: 1 }, 'still indexing — 0 of 1 note'],
    // A count that ran ahead of the listing never reads "5 of 3".
    [{ complete: false, indexed: 5, total: 3 }, 'still indexing — 5 of 5 notes'],
    [{ complete: true, indexed: 40000, total: 40000 }, null],
  ])('%o reads %s', (payload, expected) => {
    expect(indexingText(parseIndexStatus(payload))).toBe(expected);
  });

  it.each([null, 'x', 3, {}, { complete: 'no' }])('ignores a payload that is not a status: %o', (payload) => {
    expect(parseIndexStatus(payload)).toBeNull();
    expect(indexingText(parseIndexStatus(payload))).toBeNull();
  });

  it('reads odd counts as zero', () => {
    expect(parseIndexStatus({ complete: false, indexed: -4, total: 'many' })).toEqual({ complete: false, indexed: 0, total: 0 });
  });
});
