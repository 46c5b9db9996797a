import { describe, expect, it } from 'vitest';
import { errorText } from '../../src/lib/errorText';

describe('errorText', () => {
  const circular: Record<string, unknown> = { name: 'loop' };
  circular.self = circular;

  it.each([
    { name: 'an Error gives its message', value: new Error('boom'), text: 'boom' },
    { name: 'a subclass of Error too', value: new RangeError('out of range'), text: 'out of range' },
    { name: 'a text gives itself', value: 'Command x not found', text: 'Command x not found' },
    { name: 'an empty text stays empty', value: '', text: '' },
    { name: 'an object gives its JSON', value: { code: 5, why: 'busy' }, text: '{"code":5,"why":"busy"}' },
    { name: 'a number gives its JSON', value: 42, text: '42' },
    { name: 'null gives its JSON', value: null, text: 'null' },
    { name: 'undefined has no JSON and reads as text', value: undefined, text: 'undefined' },
    { name: 'a cycle falls back to the string form', value: circular, text: '[object Object]' },
    { name: 'a BigInt falls back to the string form', value: 10n, text: '10' },
  ])('$name', ({ value, text }) => {
    expect(errorText(value)).toBe(text);
  });
});
