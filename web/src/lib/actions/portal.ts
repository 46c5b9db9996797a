// Moves an element to the end of the document body, out of any clipping or
// stacking context of its owner, and takes it away with its owner.
export function portal(node: HTMLElement): { destroy(): void } {
  document.body.appendChild(node);
  return {
    destroy() {
      node.remove();
    },
  };
}
