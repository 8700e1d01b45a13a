export interface ProductsViewProps {
  onSessionEnded: () => void;
}

// FIXME: the product grid is still to come.
export function ProductsView(_props: ProductsViewProps) {
  return (
    <header className="view-head">
      <h1 className="title">My Products</h1>
    </header>
  );
}
