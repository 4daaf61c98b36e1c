import { createRoot } from 'react-dom/client';
import { windowLabel } from '../client/event.js';
import './main.css';

function PetPage() {
  return <div className="pet" data-label={windowLabel()} />;
}

createRoot(document.getElementById('root')).render(<PetPage />);
