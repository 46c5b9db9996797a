import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import QelButton from '../../src/components/ui/QelButton.svelte';
import QelCheckbox from '../../src/components/ui/QelCheckbox.svelte';
import QelModal from '../../src/components/ui/QelModal.svelte';
import QelSegmented from '../../src/components/ui/QelSegmented.svelte';
import QelSelect from '../../src/components/ui/QelSelect.svelte';
import QelSlider from '../../src/components/ui/QelSlider.svelte';
import { textSnippet } from '../support/snippets';

describe('QelButton', () => {
  it.each([
    { state: 'loading', props: { loading: true }, spinner: true },
    { state: 'disabled', props: { disabled: true }, spinner: false },
  ])('ignores clicks while $state, even for a parent', async ({ props, spinner }) => {
    const onclick = vi.fn();
    const parent = vi.fn();
    const { container } = render(QelButton, { ...props, onclick, children: textSnippet('Save') });
    document.body.addEventListener('click', parent);
    const button = screen.getByRole('button', { name: 'Save' });
    expect(button).toHaveProperty('disabled', true);
    button.removeAttribute('disabled');
    await fireEvent.click(button);
    expect(onclick).not.toHaveBeenCalled();
    expect(parent).not.toHaveBeenCalled();
    expect(container.querySelector('.qel-button__spinner') !== null).toBe(spinner);
    document.body.removeEventListener('click', parent);
  });

  it('is a plain button that reports its clicks', async () => {
    const onclick = vi.fn();
    render(QelButton, { variant: 'primary', size: 'sm', onclick, children: textSnippet('Go') });
    const button = screen.getByRole('button', { name: 'Go' });
    expect(button.getAttribute('type')).toBe('button');
    expect(button.className).toContain('qel-button--primary');
    expect(button.className).toContain('qel-button--sm');
    await fireEvent.click(button);
    expect(onclick).toHaveBeenCalledTimes(1);
  });
});

describe('QelCheckbox', () => {
  it.each([
    { value: 'indeterminate' as const, aria: 'mixed', next: true },
    { value: false, aria: 'false', next: true },
    { value: true, aria: 'true', next: false },
  ])('from $value it emits $next', async ({ value, aria, next }) => {
    const onchange = vi.fn();
    render(QelCheckbox, { value, label: 'Include', onchange });
    const box = screen.getByRole('checkbox');
    expect(box.getAttribute('aria-checked')).toBe(aria);
    await fireEvent.click(screen.getByText('Include'));
    expect(onchange.mock.calls).toEqual([[next]]);
  });

  it('emits nothing while disabled', async () => {
    const onchange = vi.fn();
    render(QelCheckbox, { value: false, disabled: true, label: 'Off', onchange });
    await fireEvent.click(screen.getByText('Off'));
    expect(onchange).not.toHaveBeenCalled();
  });
});

describe('QelSelect', () => {
  const options = [
    { label: 'Info', value: 'info' },
    { label: 'Warn', value: 'warn' },
    { label: 'Debug', value: 'debug', disabled: true },
    { label: 'Error', value: 'error' },
  ];

  it.each([
    { value: 'warn', shows: 'Warn' },
    { value: 'verbose', shows: 'Pick one' },
    { value: null, shows: 'Pick one' },
    { value: 1, shows: 'Pick one' },
  ])('with the value $value shows $shows', ({ value, shows }) => {
    render(QelSelect, { value, options, placeholder: 'Pick one' });
    expect(screen.getByRole('combobox').textContent?.trim()).toBe(shows);
  });

  it('shows nothing, not the placeholder, for the empty text', () => {
    render(QelSelect, { value: '', options, placeholder: 'Pick one' });
    expect(screen.getByRole('combobox').textContent?.trim()).toBe('');
  });

  it('opens its list in place and reports the chosen value', async () => {
    const onchange = vi.fn();
    const { container } = render(QelSelect, { value: 'info', options, onchange });
    await fireEvent.click(screen.getByRole('combobox'));
    const list = screen.getByRole('listbox');
    expect(container.contains(list)).toBe(true);
    await fireEvent.click(screen.getByRole('option', { name: 'Error' }));
    expect(onchange.mock.calls).toEqual([['error']]);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('moves with the arrow keys past disabled options and closes on Escape', async () => {
    const onchange = vi.fn();
    render(QelSelect, { value: 'warn', options, onchange });
    const field = screen.getByRole('combobox');
    await fireEvent.keyDown(field, { key: 'ArrowDown' });
    await fireEvent.keyDown(field, { key: 'ArrowDown' });
    await fireEvent.keyDown(field, { key: 'Enter' });
    expect(onchange.mock.calls).toEqual([['error']]);
    await fireEvent.keyDown(field, { key: 'ArrowDown' });
    expect(screen.getByRole('listbox')).toBeTruthy();
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});

describe('QelSlider', () => {
  it.each([
    { value: 10, fill: '0%' },
    { value: 60, fill: '50%' },
    { value: 110, fill: '100%' },
  ])('fills $fill of the track at $value between 10 and 110', ({ value, fill }) => {
    render(QelSlider, { value, min: 10, max: 110 });
    expect(screen.getByRole('slider').style.getPropertyValue('--fill')).toBe(fill);
  });

  it('shows its label and value with the suffix, and reports numbers', async () => {
    const onchange = vi.fn();
    render(QelSlider, { value: 4, max: 16, label: 'Transfers', suffix: 'files', id: 's', onchange });
    expect(screen.getByText('4 files')).toBeTruthy();
    await fireEvent.input(screen.getByLabelText('Transfers'), { target: { value: '8' } });
    expect(onchange.mock.calls).toEqual([[8]]);
  });
});

describe('QelSegmented', () => {
  it('marks the chosen option and reports another one', async () => {
    const onchange = vi.fn();
    render(QelSegmented, {
      value: 'fast',
      label: 'Change detection',
      options: [
        { label: 'Fast', value: 'fast' },
        { label: 'Safe', value: 'safe' },
      ],
      onchange,
    });
    expect(screen.getByRole('radio', { name: 'Fast' }).getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(screen.getByRole('radio', { name: 'Fast' }));
    await fireEvent.keyDown(screen.getByRole('radio', { name: 'Fast' }), { key: 'ArrowRight' });
    expect(onchange.mock.calls).toEqual([['safe']]);
  });
});

describe('QelModal', () => {
  it('renders into the body and only asks to close on Escape or a backdrop click', async () => {
    const onclose = vi.fn();
    const { container } = render(QelModal, {
      open: true,
      title: 'Remove account',
      onclose,
      children: textSnippet('Body text'),
    });
    const dialog = screen.getByRole('dialog', { name: 'Remove account' });
    expect(container.contains(dialog)).toBe(false);
    expect(dialog.closest('.qel-modal-host')?.parentElement).toBe(document.body);

    await fireEvent.keyDown(document, { key: 'Escape' });
    await fireEvent.click(dialog);
    await fireEvent.click(dialog.parentElement!);
    expect(onclose).toHaveBeenCalledTimes(2);
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  it('shows nothing while closed and takes its host away when unmounted', () => {
    const { unmount } = render(QelModal, { open: false, children: textSnippet('x') });
    expect(screen.queryByRole('dialog')).toBeNull();
    unmount();
    expect(document.body.querySelector('.qel-modal-host')).toBeNull();
  });
});
