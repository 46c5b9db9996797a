// Makes an element a modal layer: it takes focus when it appears, keeps Tab
// and Shift+Tab inside itself, answers Escape only while it is the topmost
// layer, and gives focus back to where it was when it goes away. Dialogs,
// the settings panel and confirmations all use it, so layers stacked on one
// another (a dialog opened from the settings panel) behave as one stack.

export interface ModalOptions {
  // Asked when Escape reaches this layer; the owner decides whether to close.
  onescape?: () => void;
}

interface Layer {
  node: HTMLElement;
  options: ModalOptions;
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(',');

const layers: Layer[] = [];

// A layer on its way out (Svelte marks an outro's element inert) no longer
// counts as the top.
function topLayer(): Layer | undefined {
  for (let i = layers.length - 1; i >= 0; i -= 1) {
    if (!layers[i].node.closest('[inert]')) return layers[i];
  }
  return undefined;
}

function shown(element: HTMLElement): boolean {
  if (element.closest('[inert],[hidden]')) return false;
  return typeof element.checkVisibility === 'function' ? element.checkVisibility() : true;
}

export function focusableIn(node: HTMLElement): HTMLElement[] {
  return [...node.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(shown);
}

function moveFocus(layer: Layer, backwards: boolean) {
  const list = focusableIn(layer.node);
  if (list.length === 0) {
    layer.node.focus();
    return;
  }
  const at = list.indexOf(document.activeElement as HTMLElement);
  let next: number;
  if (at < 0) next = backwards ? list.length - 1 : 0;
  else next = (at + (backwards ? -1 : 1) + list.length) % list.length;
  list[next].focus();
}

function onKeydown(event: KeyboardEvent) {
  const layer = topLayer();
  if (!layer) return;
  if (event.key === 'Tab') {
    // Focus moves by hand, so it can never reach what lies behind the layer.
    event.preventDefault();
    moveFocus(layer, event.shiftKey);
  } else if (event.key === 'Escape' && !event.defaultPrevented) {
    // Consumed even when the owner keeps the layer open (say, while a removal
    // runs), so it never reaches a layer below.
    event.preventDefault();
    layer.options.onescape?.();
  }
}

export function modal(node: HTMLElement, options: ModalOptions = {}) {
  // A step of a dialog can replace the control that had focus (the chosen
  // card of a list); focus then comes back into the topmost layer rather
  // than falling to the page behind it.
  const watcher = new MutationObserver(() => {
    const active = document.activeElement;
    if ((active === null || active === document.body) && topLayer() === layer) focusFirst();
  });
  const layer: Layer = { node, options };
  const focusFirst = () => (focusableIn(node)[0] ?? node).focus();
  const returnTo = document.activeElement as HTMLElement | null;
  if (layers.length === 0) document.addEventListener('keydown', onKeydown);
  layers.push(layer);
  if (!node.hasAttribute('tabindex')) node.setAttribute('tabindex', '-1');
  // Focus waits for the rest of this update: an owner's portal moves the
  // layer into the body after this action ran, and a move drops focus.
  queueMicrotask(() => {
    if (layers.includes(layer)) focusFirst();
  });
  watcher.observe(node, { childList: true, subtree: true });

  return {
    update(next: ModalOptions = {}) {
      layer.options = next;
    },
    destroy() {
      watcher.disconnect();
      const index = layers.indexOf(layer);
      if (index >= 0) layers.splice(index, 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKeydown);
      // Focus goes back only when it was still inside this layer (or lost);
      // a layer opened meanwhile keeps it.
      const active = document.activeElement;
      const lost = active === null || active === document.body || node.contains(active);
      if (lost && returnTo?.isConnected) returnTo.focus();
    },
  };
}
