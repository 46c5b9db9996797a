import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import QelNumberInput, {
  parseNumberInput,
} from '../../src/components/ui/QelNumberInput.svelte';

describe('what a number field accepts', () => {
  it.each([
    ['30', 30],
    [' 7 ', 7],
    ['1', 1],
    ['99999', 99999],
    ['', null],
    ['   ', null],
    ['abc', null],
    ['NaN', null],
    ['Infinity', null],
    ['0', null],
    ['-5', null],
    ['2.5', null],
  ])('%j with a minimum of 1 gives %j', (text, expected) => {
    expect(parseNumberInput(text, { min: 1, max: 365 })).toBe(expected);
  });

  it('takes fractions when whole numbers are not asked for', () => {
    expect(parseNumberInput('2.5', { min: 0, integer: false })).toBe(2.5);
  });
});

describe('QelNumberInput', () => {
  function setup(value = 30) {
    const onchange = vi.fn();
    render(QelNumberInput, { value, min: 1, max: 365, label: 'Retention days', onchange });
    return { onchange, input: screen.getByLabelText('Retention days') as HTMLInputElement };
  }

  it('shows the value and reports an accepted change', async () => {
    const { onchange, input } = setup();
    expect(input.value).toBe('30');
    await fireEvent.change(input, { target: { value: '90' } });
    expect(onchange.mock.calls).toEqual([[90]]);
    expect(input.getAttribute('aria-invalid')).toBe('false');
  });

  it.each(['', '0', '-1', '1.5'])(
    'refuses %j in place with its hint and stores nothing',
    async (text) => {
      const { onchange, input } = setup();
      await fireEvent.change(input, { target: { value: text } });
      expect(onchange).not.toHaveBeenCalled();
      expect(input.getAttribute('aria-invalid')).toBe('true');
      expect(screen.getByRole('alert').textContent).toBe('Enter a whole number from 1 to 365.');
      await fireEvent.change(input, { target: { value: '14' } });
      expect(onchange.mock.calls).toEqual([[14]]);
      expect(screen.queryByRole('alert')).toBeNull();
    },
  );
});
